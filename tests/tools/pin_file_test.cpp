// The fake host's PIN read from a file, as the demo's service relays it: a real client pairs with
// the in-process host while the test writes the PIN only after the host asked for it.
#include "pin_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "fake_http_host.h"
#include "tessaline/host/crypto.h"
#include "tessaline/host/host_client.h"

using namespace std::chrono_literals;
using pelsar::fakehost::FakeHttpHost;
using pelsar::fakehost::PairingOutcome;
using pelsar::fakehost::PinFile;

namespace {

// Made on the first call and shared by all cases, so each pairs with the same certificate and key.
// Aborts when none can be made, as no case could run without it.
const tessaline::host::ClientIdentity& identity() {
    static const tessaline::host::ClientIdentity id = [] {
        auto made = tessaline::host::crypto::generate_client_identity();
        if (!made) std::abort();
        return *made;
    }();
    return id;
}

// Creates the file when it is missing. The stream closes at the end of the statement, so each part
// is visible to the reader before the next is written.
void append(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

}  // namespace

TEST(PinFile, PairsWithTheLineWrittenAfterTheAskAndTellsHowItEnded) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // appended one after another, 150 ms apart
        std::chrono::milliseconds limit;
        bool paired;
        std::string why;  // the start of the host's reason
    };
    const std::vector<Case> cases = {
        // The first write holds no line end yet: the host must wait for the rest.
        {"the PIN in two writes", {"08", "15\n"}, 10s, true, ""},
        {"a CR LF line", {"0815\r\n"}, 10s, true, ""},
        {"another PIN", {"0816\n"}, 10s, false, "the client broke off after phase 3"},
        {"not a PIN", {"08a5\n"}, 10s, false, "the PIN entered is not four digits"},
        {"nothing within the limit", {}, 300ms, false, "no PIN was entered at the host"},
    };
    const auto dir =
        std::filesystem::temp_directory_path() / ("pelsar-pin-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "pin";
        // Every case uses the same path, which works only because the file is gone after each
        // wait; the check on exists() below holds the code to that.
        PinFile pin_file(path, c.limit);
        auto host = FakeHttpHost::start({});
        ASSERT_TRUE(host) << host.error();
        // Atomic because the hook counts on the host's side while the writer thread polls it.
        std::atomic<int> asks{0};
        (*host)->set_pin_hook([&] {
            ++asks;
            return pin_file.wait();
        });
        std::mutex mutex;
        std::vector<PairingOutcome> outcomes;
        (*host)->set_pairing_observer([&](const PairingOutcome& o) {
            std::lock_guard lock(mutex);
            outcomes.push_back(o);
        });
        // Writes nothing until the hook has run, so a PIN always comes after the ask.
        std::thread writer([&] {
            while (asks == 0) std::this_thread::sleep_for(5ms);
            for (const std::string& part : c.writes) {
                // The pause leaves the host time to see "08" alone; taking that for the PIN would
                // fail the first case.
                std::this_thread::sleep_for(150ms);
                append(path, part);
            }
        });
        auto client = tessaline::host::HostClient::create("127.0.0.1", (*host)->http_port(),
                                                          std::string("9F86D081884C7D65"));
        ASSERT_TRUE(client);
        // The client always uses 0815, so the case that writes 0816 gives the host a well-formed
        // PIN that does not match. The call blocks until pairing has ended, which is why the
        // writing needs its own thread.
        const auto result =
            (*client)->pair(identity().certificate, identity().private_key, "Pelsar Desktop",
                            *tessaline::host::PairingPin::from_digits({0, 8, 1, 5}));
        writer.join();
        EXPECT_EQ(result.has_value(), c.paired) << (result ? "" : result.error().message());
        EXPECT_EQ(asks, 1);
        EXPECT_EQ(std::filesystem::exists(path), false) << "the PIN file stays for the next one";
        std::lock_guard lock(mutex);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].paired, c.paired);
        // rfind from position 0 tests for a prefix; the empty `why` of the paired cases matches
        // any text.
        EXPECT_EQ(outcomes[0].why.rfind(c.why, 0), 0u) << outcomes[0].why;
        // The reason must not give away the PIN, neither the client's nor the one entered.
        EXPECT_EQ(outcomes[0].why.find("0815"), std::string::npos);
        EXPECT_EQ(outcomes[0].why.find("0816"), std::string::npos);
    }
    std::filesystem::remove_all(dir);
}

// The wait could last 60 s and the file is never written by the test, so returning within 5 s
// shows that cancel(), called from another thread after 100 ms, ended it.
TEST(PinFile, CancelEndsAWaitAtOnce) {
    PinFile pin_file(std::filesystem::temp_directory_path() / "pelsar-pin-never", 60s);
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        pin_file.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(pin_file.wait());
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}
