/*
 * Turns mouse, keyboard, scroll and controller events into binary packets and sends them to the
 * host from one background thread. The send_ functions run on the caller's thread: they build an
 * entry and put it on a bounded queue, and the sender thread takes entries off, encrypts them if
 * the host's version needs it, and passes them to a TCP socket or the control stream. Mouse moves,
 * positions and unsent controller states are merged in shared state under one lock, so a slow
 * connection delays input without piling up stale packets. Entries are recycled through a second
 * queue that serves as a free pool. The order is init, start, stop, destroy, and events are
 * refused unless the stream is running.
 */
#include "input/input_stream.h"

#include <sys/socket.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "control/control_stream.h"
#include "core/bounded_queue.h"
#include "core/cipher.h"
#include "core/connection.h"
#include "core/core_log.h"
#include "core/platform.h"
#include "core/socket_errors.h"
#include "core/sockets.h"

namespace tessaline::core {
namespace {

constexpr int kQueueBound = 150;
// The longest packet is the controller state from write_gamepad: 4 size bytes, 4 magic bytes and
// 26 bytes of fields. PacketWriter does not check this bound, so a longer kind needs a larger
// value here first.
constexpr std::size_t kMaxPacket = 34;
constexpr std::uint16_t kTcpInputPort = 35043;
constexpr int kMaxGamepads = 16;

// The same number can name different kinds on different host generations, for example 0x0A is the
// controller state for major 3 and the scroll for major 5 and up. Choose by host version when
// writing and when recognising a packet.
constexpr std::uint32_t kMagicMotionOld = 6, kMagicMotion = 7, kMagicPosition = 5;
constexpr std::uint32_t kMagicScrollOld = 9, kMagicScroll = 10, kMagicHScroll = 0x55000001;
constexpr std::uint32_t kMagicGamepadMajor3 = 0x0A, kMagicGamepadOld = 0x0D, kMagicGamepad = 0x0C;
constexpr std::uint32_t kMagicArrival = 0x55000004, kMagicHaptics = 0x0D;

// One queued packet with its own queue link, so queueing needs no further allocation. It belongs
// to the caller until offered, then to the queue, then to the sender thread until release() gives
// it back.
struct InputEntry {
    QueueEntry link;
    std::uint32_t packet_flags;
    std::uint8_t channel;
    std::uint8_t packet[kMaxPacket];
    std::size_t length;  // the size field included
};

// The lock guards the pending motion, the position, the scroll remainder, the two queued flags and
// the pending controller entries. The IV, the cipher and last_motion_ms have no lock because only
// the sender thread uses them between start and stop.
struct InputState {
    BoundedQueue send_queue;
    BoundedQueue free_pool;
    std::atomic<bool> running{false};
    bool plaintext = false;
    bool notch_scroll = false;
    Mutex lock;
    // Movement not yet sent. It is 32 bits wide because many 16-bit moves can add up while one
    // motion entry waits.
    std::int32_t pending_dx = 0, pending_dy = 0;
    bool motion_queued = false;
    std::int16_t x = 0, y = 0, width = 0, height = 0;
    bool position_queued = false;
    std::int32_t scroll_remainder = 0;
    // The newest queued controller state per index that the sender has not yet claimed, or null.
    // These pointers do not own the entry, so they must be cleared before it is released.
    InputEntry* pending_gamepad[kMaxGamepads]{};
    std::uint8_t running_iv[16]{};
    CipherContext* cipher = nullptr;
    Socket tcp_socket = kInvalidSocket;
    PlatformThread sender;
    std::uint64_t last_motion_ms = 0;
    bool initialised = false;
};
InputState g_input;

const HostVersion& host() {
    return connection_state().host_version;
}

// Packet writer: a BE size field first, then the fields in their own byte orders.
class PacketWriter {
  public:
    explicit PacketWriter(std::uint8_t* packet) : p_(packet) {}
    PacketWriter& le16(std::uint16_t v) { return byte(v).byte(v >> 8); }
    PacketWriter& le32(std::uint32_t v) {
        return le16(static_cast<std::uint16_t>(v)).le16(static_cast<std::uint16_t>(v >> 16));
    }
    PacketWriter& be16(std::uint16_t v) { return byte(v >> 8).byte(v); }
    PacketWriter& u8(std::uint8_t v) { return byte(v); }
    // The size field does not count itself: a motion packet of 12 bytes stores 8 and returns 12.
    std::size_t finish() {
        const std::uint32_t size = static_cast<std::uint32_t>(n_ - 4);
        p_[0] = static_cast<std::uint8_t>(size >> 24);
        p_[1] = static_cast<std::uint8_t>(size >> 16);
        p_[2] = static_cast<std::uint8_t>(size >> 8);
        p_[3] = static_cast<std::uint8_t>(size);
        return n_;
    }

  private:
    PacketWriter& byte(unsigned v) {
        p_[n_++] = static_cast<std::uint8_t>(v);
        return *this;
    }
    std::uint8_t* p_;
    // Writing starts after the 4 size bytes, which finish() fills once the length is known.
    std::size_t n_ = 4;
};

std::uint32_t magic_of(const InputEntry& e) {
    return std::uint32_t{e.packet[4]} | (std::uint32_t{e.packet[5]} << 8) |
           (std::uint32_t{e.packet[6]} << 16) | (std::uint32_t{e.packet[7]} << 24);
}

void put_be16(std::uint8_t* p, std::int32_t v) {
    p[0] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Keeps the entry for reuse, or frees it when the pool does not accept it. The caller must not
// touch it afterwards.
void release(InputEntry* entry) {
    if (g_input.free_pool.offer(entry, &entry->link) != kQueueOk) delete entry;
}

// Prefers a recycled entry and allocates when the pool has none to give. An interrupted pool gives
// null, which callers report as -1. A recycled entry still holds its old contents, so flags,
// channel, packet and length must all be set again.
InputEntry* take_entry() {
    void* data = nullptr;
    const int result = g_input.free_pool.poll(&data);
    if (result == kQueueOk) return static_cast<InputEntry*>(data);
    if (result == kQueueInterrupted) return nullptr;
    return new (std::nothrow) InputEntry{};
}

// Takes ownership in either case: a refused entry goes back through release(), so callers only
// have to handle the result.
int push(InputEntry* entry) {
    const int result = g_input.send_queue.offer(entry, &entry->link);
    if (result != kQueueOk) {
        core_log("Input queue reached maximum size limit\n");
        release(entry);
    }
    return result;
}

// Fills and queues one entry; `write` builds the packet.
template <typename Write>
int queue_packet(std::uint8_t channel, Write write) {
    InputEntry* entry = take_entry();
    if (entry == nullptr) return -1;
    entry->packet_flags = 1;
    entry->channel = channel;
    PacketWriter w(entry->packet);
    write(w);
    entry->length = w.finish();
    return push(entry);
}

// Only reports the end to the listener. The send functions then return false, which ends the
// sender thread, while the running flag stays set until stop_input_stream().
void terminate_input(int code) {
    connection_state().listener.connection_terminated(code);
}

// Encrypts as the host's version wants and sends; false when the thread must end.
bool send_input_packet(const std::uint8_t* packet, std::size_t length, std::uint8_t channel,
                       std::uint32_t flags, bool more_data) {
    InputState& in = g_input;
    const HostVersion& v = host();
    // Here the packet goes out exactly as built, with its own size field and no outer length
    // prefix.
    if (in.plaintext) {
        const int result =
            send_input_packet_on_control_stream(packet, length, channel, flags, more_data);
        if (result < 0) {
            core_log("Input: sendInputPacketOnControlStream() failed: %d\n", result);
            terminate_input(result);
            return false;
        }
        return true;
    }
    const std::uint8_t* key = connection_state().config.remote_input_aes_key;
    std::uint8_t plain[kMaxPacket + 16];
    std::memcpy(plain, packet, length);
    // Room for the worst case: 4 bytes of length prefix, a 16-byte GCM tag, the 34-byte packet and
    // up to one block of CBC padding, 70 bytes in all.
    std::uint8_t wire[4 + 16 + kMaxPacket + 16];
    int cipher_length = 0;
    std::size_t wire_length;
    bool ok;
    if (v.major < 7) {
        // One CBC chain for the whole connection: each packet continues from the last block of
        // the one before, which is what these hosts decrypt.
        ok = cipher_encrypt(in.cipher, kAes128Cbc, kCipherPad, key, 16, in.running_iv, 16, nullptr,
                            0, plain, static_cast<int>(length), wire + 4, &cipher_length);
        wire_length = 4 + static_cast<std::size_t>(cipher_length);
    } else {
        // The tag is written straight after the prefix and the ciphertext after the tag, so the
        // ciphertext starts at offset 20.
        ok = cipher_encrypt(in.cipher, kAes128Gcm, 0, key, 16, in.running_iv, 16, wire + 4, 16,
                            plain, static_cast<int>(length), wire + 20, &cipher_length);
        wire_length = 20 + static_cast<std::size_t>(cipher_length);
    }
    if (!ok) {
        core_log("Input: Encryption failed: %d\n", -1);
        terminate_input(-1);
        return false;
    }
    // The prefix counts everything after itself. A 12-byte motion packet gives 28 with GCM (16 of
    // tag and 12 of ciphertext) and 16 with CBC, where it is padded to one block.
    const std::uint32_t prefix = static_cast<std::uint32_t>(wire_length - 4);
    wire[0] = static_cast<std::uint8_t>(prefix >> 24);
    wire[1] = static_cast<std::uint8_t>(prefix >> 16);
    wire[2] = static_cast<std::uint8_t>(prefix >> 8);
    wire[3] = static_cast<std::uint8_t>(prefix);

    if (v.major < 5) {
        ssize_t sent;
        // A signal can interrupt the call before anything is sent, so EINTR is retried rather than
        // ending the connection. MSG_NOSIGNAL turns a closed peer into an error return instead of
        // a SIGPIPE that would kill the process.
        do {
            sent = ::send(in.tcp_socket, wire, wire_length, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent <= 0) {
            const int error = sent < 0 ? capture_socket_error() : 0;
            core_log("Input: send() failed: %d\n", error != 0 ? error : -1);
            terminate_input(error != 0 ? error : -1);
            return false;
        }
        return true;
    }
    if (v.major >= 7 && cipher_length >= 16) {
        // The next packet's IV is this one's last ciphertext block. Hosts from 7.0 to 7.1.430
        // keep the IV where it was after a shorter packet, so it repeats then; that is the
        // nonce handling those hosts decrypt with and cannot be changed from this side.
        std::memcpy(in.running_iv, wire + 20 + cipher_length - 16, 16);
    }
    const int result =
        send_input_packet_on_control_stream(wire, wire_length, channel, flags, more_data);
    if (result < 0) {
        core_log("Input: sendInputPacketOnControlStream() failed: %d\n", result);
        terminate_input(result);
        return false;
    }
    return true;
}

// Spaces motion and position packets about a millisecond apart. When the last one was in the same
// millisecond, it flushes the control stream and sleeps, and moves arriving meanwhile merge into
// the packet about to be sent. Call it without the lock, or the event functions would block during
// the sleep.
void pace_motion() {
    const std::uint64_t now = millis_now();
    if (now - g_input.last_motion_ms < 1) {
        flush_control_stream();
        platform_sleep(1);
    }
    g_input.last_motion_ms = millis_now();
}

// Takes the largest part that fits a signed 16-bit field and leaves the rest. An accumulator of
// 40000 yields 32767 and then 7233; -40000 yields -32768 and then -7232.
std::int32_t cut_step(std::int32_t& accumulator) {
    std::int32_t step;
    if (accumulator < -32768) {
        step = -32768;
    } else if (accumulator > 32767) {
        step = 32767;
    } else {
        step = accumulator;
    }
    accumulator -= step;
    return step;
}

// Sends one entry; false when the thread must end.
bool send_entry(InputEntry* entry) {
    InputState& in = g_input;
    const std::uint32_t magic = magic_of(*entry);
    const bool more = in.send_queue.count() > 0;
    // Kinds are told apart by magic and length: several magics mean other kinds on other hosts.
    const bool major5 = host().major >= 5;
    // The length matters as well as the magic: button and keyboard packets take their magic from
    // the caller's action, which may equal another kind's number, but their lengths of 9 and 14
    // keep them out of the special cases below.
    const bool gamepad = host().major != 3 && entry->length == 34 &&
                         magic == (major5 ? kMagicGamepad : kMagicGamepadOld);
    if (gamepad) {
        const int index = (entry->packet[10] | (entry->packet[11] << 8)) % kMaxGamepads;
        {
            // Claims the entry. Once the pointer is cleared under the lock,
            // send_controller_state_event() can no longer rewrite the packet, so it can be read
            // without the lock. The comparison is needed because a newer entry may already have
            // taken the slot.
            std::lock_guard lock(in.lock);
            if (in.pending_gamepad[index] == entry) in.pending_gamepad[index] = nullptr;
        }
        return send_input_packet(entry->packet, entry->length, entry->channel, entry->packet_flags,
                                 more);
    }
    if (entry->length == 12 && magic == (major5 ? kMagicMotion : kMagicMotionOld)) {
        pace_motion();
        std::unique_lock lock(in.lock);
        // Sends until nothing is left, reusing the one entry. The lock is dropped for each send,
        // so moves made meanwhile are added to the accumulators and picked up by the next round.
        // Moves that cancel out to zero send nothing.
        while (in.pending_dx != 0 || in.pending_dy != 0) {
            put_be16(entry->packet + 8, cut_step(in.pending_dx));
            put_be16(entry->packet + 10, cut_step(in.pending_dy));
            const bool remains = in.pending_dx != 0 || in.pending_dy != 0;
            lock.unlock();
            if (!send_input_packet(entry->packet, entry->length, entry->channel,
                                   entry->packet_flags, remains)) {
                lock.lock();
                in.motion_queued = false;
                return false;
            }
            lock.lock();
        }
        // Cleared under the same lock that saw both accumulators at zero. A move arriving later
        // therefore finds the flag down and queues a new entry, so no movement is stranded.
        in.motion_queued = false;
        return true;
    }
    if (entry->length == 18 && magic == kMagicPosition) {
        pace_motion();
        {
            std::lock_guard lock(in.lock);
            // The newest position is read here rather than when the entry was queued, so several
            // calls collapse into one packet.
            put_be16(entry->packet + 8, in.x);
            put_be16(entry->packet + 10, in.y);
            // The host gets the highest coordinate, not the size: a width of 1920 is sent as 1919,
            // bytes 07 7F.
            put_be16(entry->packet + 14, in.width - 1);
            put_be16(entry->packet + 16, in.height - 1);
            in.position_queued = false;
        }
        return send_input_packet(entry->packet, entry->length, entry->channel, entry->packet_flags,
                                 more);
    }
    return send_input_packet(entry->packet, entry->length, entry->channel, entry->packet_flags,
                             more);
}

void sender_thread(void*) {
    for (;;) {
        void* data = nullptr;
        // Any result other than kQueueOk means no entry was handed over, and the thread ends.
        if (g_input.send_queue.wait(&data) != kQueueOk) return;
        auto* entry = static_cast<InputEntry*>(data);
        const bool ok = send_entry(entry);
        // The entry is released after a failed send too. Entries still queued at that point are
        // freed by destroy_input_stream().
        release(entry);
        if (!ok) return;
    }
}

bool running() {
    return g_input.running.load();
}

// Offsets in this layout are used elsewhere by number: the index at 10, the low button half at 16
// and the high half at 30. Moving a field means changing send_entry() and
// send_controller_state_event() too, and the total of 34 bytes is how send_entry() recognises it.
void write_gamepad(PacketWriter& w, int index, std::uint16_t mask, std::uint32_t buttons,
                   std::uint8_t lt, std::uint8_t rt, std::int16_t lx, std::int16_t ly,
                   std::int16_t rx, std::int16_t ry) {
    const bool sunshine = host().is_sunshine();
    w.le32(host().major >= 5 ? kMagicGamepad : kMagicGamepadOld)
        .le16(0x1A)
        .le16(static_cast<std::uint16_t>(index))
        .le16(mask)
        .le16(0x14)
        .le16(static_cast<std::uint16_t>(buttons))
        .u8(lt)
        .u8(rt)
        .le16(static_cast<std::uint16_t>(lx))
        .le16(static_cast<std::uint16_t>(ly))
        .le16(static_cast<std::uint16_t>(rx))
        .le16(static_cast<std::uint16_t>(ry))
        .le16(0x9C)
        .le16(sunshine ? static_cast<std::uint16_t>(buttons >> 16) : 0)
        .le16(0x55);
}

}  // namespace

int init_input_stream() {
    InputState& in = g_input;
    const ConnectionState& st = connection_state();
    std::memcpy(in.running_iv, st.config.remote_input_aes_iv, 16);
    in.send_queue.init(kQueueBound);
    in.free_pool.init(kQueueBound);
    in.cipher = cipher_create();
    // From 7.1.431 on, packets are handed to the control stream without being encrypted here.
    in.plaintext = st.host_version.at_least(7, 1, 431);
    // These hosts get scrolling in whole steps of 120; see send_high_res_scroll_event().
    in.notch_scroll = !st.host_version.is_sunshine() && st.host_version.at_least(7, 1, 409);
    in.pending_dx = in.pending_dy = 0;
    in.motion_queued = in.position_queued = false;
    in.x = in.y = in.width = in.height = 0;
    in.scroll_remainder = 0;
    for (auto& pending : in.pending_gamepad) pending = nullptr;
    in.last_motion_ms = 0;
    in.tcp_socket = kInvalidSocket;
    in.initialised = true;
    return 0;
}

int start_input_stream() {
    InputState& in = g_input;
    ConnectionState& st = connection_state();
    if (st.host_version.major < 5) {
        // Hosts below major 5 take input over its own TCP connection. It is opened before the
        // thread starts, so the sender never sees an unset socket.
        in.tcp_socket =
            open_tcp_with_timeout(st.host_address, st.host_address_length, kTcpInputPort, 10);
        if (in.tcp_socket == kInvalidSocket)
            return last_socket_error() != 0 ? last_socket_error() : -1;
        enable_no_delay(in.tcp_socket);
    }
    if (spawn_named_thread("InputSend", sender_thread, nullptr, in.sender) != 0) {
        if (in.tcp_socket != kInvalidSocket) close_socket(in.tcp_socket);
        in.tcp_socket = kInvalidSocket;
        return -1;
    }
    // Set only once the thread exists, so a failed start leaves the event functions refusing
    // input.
    in.running.store(true);
    if (st.host_version.at_least(7, 1, 0)) {
        queue_packet(0, [](PacketWriter& w) { w.le32(kMagicHaptics).le16(1); });
    }
    return 0;
}

void stop_input_stream() {
    InputState& in = g_input;
    // The order matters: new events are refused first, then the pool and the send queue are told
    // to finish, then the thread is joined. The socket is closed only after the join, because the
    // sender may still be using the descriptor.
    in.running.store(false);
    in.free_pool.shutdown();
    in.send_queue.drain();
    join_thread(in.sender);
    if (in.tcp_socket != kInvalidSocket) {
        shutdown_socket(in.tcp_socket);
        close_socket(in.tcp_socket);
        in.tcp_socket = kInvalidSocket;
    }
}

void destroy_input_stream() {
    InputState& in = g_input;
    // Makes a second call, or a call without a preceding init, harmless. The sender thread must
    // already be joined, since its cipher and entries are freed here.
    if (!in.initialised) return;
    cipher_destroy(in.cipher);
    in.cipher = nullptr;
    for (BoundedQueue* q : {&in.send_queue, &in.free_pool}) {
        for (QueueEntry* e = q->destroy(); e != nullptr;) {
            // The link lives inside the entry being deleted, so the next pointer has to be read
            // first.
            QueueEntry* next = e->next;
            delete static_cast<InputEntry*>(e->data);
            e = next;
        }
    }
    in.initialised = false;
}

int input_send_queue_length() {
    return g_input.send_queue.count();
}

int send_mouse_move_event(std::int16_t dx, std::int16_t dy) {
    if (!running()) return kInputStreamNotRunning;
    if (dx == 0 && dy == 0) return 0;
    InputState& in = g_input;
    {
        std::lock_guard lock(in.lock);
        in.pending_dx += dx;
        in.pending_dy += dy;
        // An entry is already waiting and will carry this movement too, so the queue holds at most
        // one motion entry.
        if (in.motion_queued) return 0;
        in.motion_queued = true;
    }
    const std::uint32_t magic = host().major < 5 ? kMagicMotionOld : kMagicMotion;
    // The zeros are placeholders that reserve the two fields; send_entry() fills in the amounts
    // when the packet leaves.
    const int result = queue_packet(3, [&](PacketWriter& w) { w.le32(magic).le16(0).le16(0); });
    if (result != 0) {
        // Nothing waits for the amount now: the next move queues an entry that carries it.
        std::lock_guard lock(in.lock);
        in.motion_queued = false;
    }
    return result;
}

int send_mouse_position_event(std::int16_t x, std::int16_t y, std::int16_t reference_width,
                              std::int16_t reference_height) {
    if (!running()) return kInputStreamNotRunning;
    InputState& in = g_input;
    {
        std::lock_guard lock(in.lock);
        in.x = x;
        in.y = y;
        in.width = reference_width;
        in.height = reference_height;
        if (in.position_queued) return 0;
        in.position_queued = true;
    }
    const int result = queue_packet(
        3, [](PacketWriter& w) { w.le32(kMagicPosition).le16(0).le16(0).le16(0).le16(0).le16(0); });
    // Without this the flag would stay up with no entry behind it, and later positions would never
    // be sent.
    if (result != 0) {
        std::lock_guard lock(in.lock);
        in.position_queued = false;
    }
    return result;
}

int send_mouse_button_event(std::uint8_t action, std::uint8_t button) {
    if (!running()) return kInputStreamNotRunning;
    // The action itself is the packet's magic, shifted up by one from major 5 on. The sum is
    // computed as unsigned int, so an action of 255 becomes 256 rather than wrapping to 0.
    const std::uint32_t magic = host().major < 5 ? action : action + 1u;
    return queue_packet(3, [&](PacketWriter& w) { w.le32(magic).u8(button); });
}

int send_keyboard_event(std::int16_t key_code, std::uint8_t action, std::uint8_t modifiers,
                        std::uint8_t flags) {
    if (!running()) return kInputStreamNotRunning;
    if (!host().is_sunshine()) {
        // GFE reads the modifier state from these bits rather than from the key itself.
        switch (key_code & 0xFF) {
            case 0x5B:
            case 0x5C:
                modifiers &= ~0x08;
                break;
            case 0xA0:
                modifiers |= 0x01;
                break;
            case 0xA1:
                modifiers &= ~0x01;
                break;
            case 0xA2:
                modifiers |= 0x02;
                break;
            case 0xA3:
                modifiers &= ~0x02;
                break;
            case 0xA4:
                modifiers |= 0x04;
                break;
            case 0xA5:
                modifiers &= ~0x04;
                break;
            default:
                break;
        }
        flags = 0;
    }
    return queue_packet(2, [&](PacketWriter& w) {
        w.le32(action).u8(flags).le16(static_cast<std::uint16_t>(key_code)).u8(modifiers).le16(0);
    });
}

int send_high_res_scroll_event(std::int16_t amount) {
    if (!running()) return kInputStreamNotRunning;
    if (amount == 0) return 0;
    const std::uint32_t magic = host().major < 5 ? kMagicScrollOld : kMagicScroll;
    auto queue_scroll = [magic](std::int16_t value) {
        return queue_packet(3, [&](PacketWriter& w) {
            w.le32(magic)
                .be16(static_cast<std::uint16_t>(value))
                .be16(static_cast<std::uint16_t>(value))
                .le16(0);
        });
    };
    InputState& in = g_input;
    if (!in.notch_scroll) return queue_scroll(amount);
    std::int32_t whole = 0;
    {
        std::lock_guard lock(in.lock);
        // A change of direction drops the partial step: with 100 left over, an amount of -30
        // starts again at -30 instead of giving 70.
        if ((in.scroll_remainder > 0 && amount < 0) || (in.scroll_remainder < 0 && amount > 0))
            in.scroll_remainder = 0;
        in.scroll_remainder += amount;
        // Division truncates toward zero, so the remainder keeps its sign. Amounts of 50 and 80
        // add up to 130, which sends one step and keeps 10; -130 sends one step down and keeps
        // -10.
        whole = in.scroll_remainder / 120;
        in.scroll_remainder -= whole * 120;
    }
    for (; whole != 0; whole += whole > 0 ? -1 : 1) {
        const int result = queue_scroll(static_cast<std::int16_t>(whole > 0 ? 120 : -120));
        if (result != 0) {
            // The notches not queued go back to the remainder, so the next scroll sends them.
            std::lock_guard lock(in.lock);
            // The count still includes the step that just failed: if the second of three is
            // refused, 2 remain and 240 goes back.
            in.scroll_remainder += whole * 120;
            return result;
        }
    }
    return 0;
}

int send_high_res_hscroll_event(std::int16_t amount) {
    if (!running()) return kInputStreamNotRunning;
    // Checked before the zero test, so even an amount of 0 reports an unsupported host.
    if (!host().is_sunshine()) return kInputUnsupportedOnHost;
    if (amount == 0) return 0;
    return queue_packet(3, [&](PacketWriter& w) {
        w.le32(kMagicHScroll).be16(static_cast<std::uint16_t>(amount));
    });
}

int send_controller_state_event(std::uint8_t controller, std::uint16_t active_mask,
                                std::uint32_t buttons, std::uint8_t left_trigger,
                                std::uint8_t right_trigger, std::int16_t left_x,
                                std::int16_t left_y, std::int16_t right_x, std::int16_t right_y) {
    if (!running()) return kInputStreamNotRunning;
    InputState& in = g_input;
    const HostVersion& v = host();
    // With bit 31 set only the low 16 buttons are kept: 0x80001000 becomes 0x1000.
    if (static_cast<std::int32_t>(buttons) < 0) buttons &= 0xFFFF;
    const int index = v.is_sunshine() ? controller % 16 : controller % 4;
    if (!v.is_sunshine()) {
        active_mask &= 0xF;
        // Hosts other than Sunshine get zero for the high button half, so this high bit is also
        // expressed as a low one that they do receive.
        if (buttons & 0x200000) buttons |= 0x400;
    }
    const std::uint8_t channel = static_cast<std::uint8_t>(0x10 + index);
    // Major 3 has a shorter packet of 28 bytes without index or mask. Its states are never merged;
    // each call queues its own entry.
    if (v.major == 3) {
        return queue_packet(channel, [&](PacketWriter& w) {
            w.le32(kMagicGamepadMajor3)
                .le16(0x1400)
                .le16(static_cast<std::uint16_t>(buttons))
                .u8(left_trigger)
                .u8(right_trigger)
                .le16(static_cast<std::uint16_t>(left_x))
                .le16(static_cast<std::uint16_t>(left_y))
                .le16(static_cast<std::uint16_t>(right_x))
                .le16(static_cast<std::uint16_t>(right_y))
                .le32(0x9C)
                .le16(0x55);
        });
    }
    {
        std::lock_guard lock(in.lock);
        // A waiting entry cannot be claimed by the sender while the lock is held, so it can be
        // rewritten in place and keeps its position in the queue. If the buttons differ, a new
        // entry is queued instead, so that a quick press and release both reach the host.
        if (InputEntry* waiting = in.pending_gamepad[index]) {
            const std::uint16_t low =
                static_cast<std::uint16_t>(waiting->packet[16] | (waiting->packet[17] << 8));
            const std::uint16_t high =
                static_cast<std::uint16_t>(waiting->packet[30] | (waiting->packet[31] << 8));
            const std::uint16_t new_high =
                v.is_sunshine() ? static_cast<std::uint16_t>(buttons >> 16) : 0;
            if (low == static_cast<std::uint16_t>(buttons) && high == new_high) {
                // The unsent state is replaced; the buttons are the same, so no press is lost.
                PacketWriter w(waiting->packet);
                write_gamepad(w, index, active_mask, buttons, left_trigger, right_trigger, left_x,
                              left_y, right_x, right_y);
                waiting->length = w.finish();
                return 0;
            }
        }
    }
    InputEntry* entry = take_entry();
    if (entry == nullptr) return -1;
    entry->packet_flags = 1;
    entry->channel = channel;
    PacketWriter w(entry->packet);
    write_gamepad(w, index, active_mask, buttons, left_trigger, right_trigger, left_x, left_y,
                  right_x, right_y);
    entry->length = w.finish();
    // Held across both the offer and the store of the pointer. The sender may take the entry at
    // once, but it needs this lock to clear the slot, so it cannot do so before the slot is set.
    // Otherwise the slot would keep pointing at an entry already released.
    std::lock_guard lock(in.lock);
    const int result = in.send_queue.offer(entry, &entry->link);
    if (result != kQueueOk) {
        core_log("Input queue reached maximum size limit\n");
        release(entry);
        return result;
    }
    in.pending_gamepad[index] = entry;
    return 0;
}

int send_controller_arrival_event(std::uint8_t controller, std::uint16_t active_mask,
                                  std::uint8_t type, std::uint32_t supported_buttons,
                                  std::uint16_t capabilities) {
    if (!running()) return kInputStreamNotRunning;
    if (host().is_sunshine()) {
        // Capability bit 0x100 also switches on 0x08: 0x0101 is sent as 0x0109.
        const std::uint16_t caps =
            static_cast<std::uint16_t>(capabilities | ((capabilities & 0x100) ? 0x08 : 0));
        const int result =
            queue_packet(static_cast<std::uint8_t>(0x10 + controller % 16), [&](PacketWriter& w) {
                w.le32(kMagicArrival)
                    .u8(controller % 16)
                    .u8(type)
                    .le16(caps)
                    .le32(supported_buttons);
            });
        if (result != 0) return result;
    }
    // An all-zero state follows on every host, so the controller appears in the active mask even
    // where no arrival packet exists. It is skipped if the arrival could not be queued.
    return send_controller_state_event(controller, active_mask, 0, 0, 0, 0, 0, 0, 0);
}

bool get_estimated_rtt(std::uint32_t* rtt_ms, std::uint32_t* variance_ms) {
    return control_rtt(rtt_ms, variance_ms);
}

}  // namespace tessaline::core
