// Socket error numbers as the engine reports them. Stage failures and termination codes carry
// the Winsock numbers the application knows; errno and resolver codes are mapped into them in
// one place.
#pragma once

namespace tessaline::core {

inline constexpr int kWsaNotEnoughMemory = 8;
inline constexpr int kWsaIoPending = 997;
inline constexpr int kWsaEintr = 10004;
inline constexpr int kWsaEinval = 10022;
inline constexpr int kWsaEwouldblock = 10035;
inline constexpr int kWsaEinprogress = 10036;
inline constexpr int kWsaEmsgsize = 10040;
inline constexpr int kWsaEafnosupport = 10047;
inline constexpr int kWsaEconnreset = 10054;
inline constexpr int kWsaEtimedout = 10060;
inline constexpr int kWsaEconnrefused = 10061;
inline constexpr int kWsaHostNotFound = 11001;
inline constexpr int kWsaTryAgain = 11002;
inline constexpr int kWsaNoRecovery = 11003;
inline constexpr int kWsaNoData = 11004;

// errno → Winsock number; 0 stays 0, a value without a counterpart becomes -1.
int winsock_error_from_errno(int error);
// getaddrinfo result → Winsock number (EAI_SYSTEM reads errno).
int winsock_error_from_resolver(int error);

// The calling thread's last socket error, as a Winsock number.
int last_socket_error();
void set_last_socket_error(int winsock_error);
// Records errno as the last socket error and returns the mapped number.
int capture_socket_error();

}  // namespace tessaline::core
