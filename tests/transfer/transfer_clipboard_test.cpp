// Clipboard sharing: the presenter step's rules over an in-memory clipboard, then the real X
// clipboard through SDL under Xvfb, read and written with xclip.
#include <SDL2/SDL.h>
#include <gmock/gmock.h>

#include <cstdio>

#include "gui/x_session.h"
#include "transfer_drop.h"
#include "transfer_fixture.h"

using namespace pelsar;
using namespace pelsar::test;

namespace {

std::vector<std::string> clipboard_frames(const fake_agent::FakeAgent& agent) {
    std::vector<std::string> out;
    for (const auto& f : agent.received_frames()) {
        if (f.kind == 1) out.push_back(f.payload);
    }
    return out;
}

class TransferClipboard : public TransferTest {
  protected:
    void SetUp() override {
        TransferTest::SetUp();
        transfer_.set_clock_for_testing(&clock_);
    }
    void TearDown() override {
        TransferTest::TearDown();
        transfer_.set_clock_for_testing(nullptr);
    }
    // The agent's text, once the channel has put it into the host slot.
    void from_host(const std::string& text) {
        const std::string line = "makineden çerçeve: pano " + std::to_string(text.size()) + " bayt";
        const auto seen = [&] {
            int n = 0;
            for (const auto& e : log_.events()) n += e.message == line;
            return n;
        };
        const int before = seen();
        agent_->send_frame(1, text);
        ASSERT_TRUE(eventually([&] { return seen() > before; }));
    }

    LogCapture log_;
    SteppedClock clock_;
    MemoryClipboard clipboard_;
};

}  // namespace

TEST_F(TransferClipboard, HostTextLandsInTheStreamOrShortlyAfterAndIsNotSentBack) {
    start_connected({});
    from_host("önce");
    step(transfer_, clipboard_, false);
    EXPECT_EQ(clipboard_.text(), std::nullopt);
    EXPECT_TRUE(
        log_.has_message("makineden gelen pano yazılmadı (yayının içinde=false, zaten "
                         "eşit=false)"));

    step(transfer_, clipboard_, true);
    from_host("içeride");
    step(transfer_, clipboard_, true);
    EXPECT_EQ(clipboard_.text(), "içeride");

    step(transfer_, clipboard_, false);  // leaves the stream
    clock_.advance(std::chrono::milliseconds(1900));
    from_host("hemen sonra");
    step(transfer_, clipboard_, false);
    EXPECT_EQ(clipboard_.text(), "hemen sonra");
    clock_.advance(std::chrono::milliseconds(200));
    from_host("geç");
    step(transfer_, clipboard_, false);
    EXPECT_EQ(clipboard_.text(), "hemen sonra");

    // Back in the stream, nothing the host wrote goes back to it.
    for (int i = 0; i < 5; ++i) step(transfer_, clipboard_, true);
    EXPECT_EQ(clipboard_.writes, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_THAT(clipboard_frames(*agent_), ::testing::IsEmpty());
}

TEST_F(TransferClipboard, LocalTextGoesUpOnceOnEnteringAndSharingOffDropsIt) {
    start_connected({});
    clipboard_.copy("yerel");
    step(transfer_, clipboard_, false);
    for (int i = 0; i < 5; ++i) step(transfer_, clipboard_, true);
    clipboard_.copy("yerel");  // copied again: the same text is not sent twice
    step(transfer_, clipboard_, true);
    clipboard_.copy("yeni");
    step(transfer_, clipboard_, true);
    ASSERT_TRUE(agent_->wait_until([](const auto& a) { return clipboard_frames(a).size() == 2; },
                                   std::chrono::seconds(2)));

    transfer_.set_clipboard_sharing(false);
    EXPECT_TRUE(log_.has_message("pano paylaşımı: kapalı"));
    from_host("makine");
    step(transfer_, clipboard_, true);
    EXPECT_EQ(clipboard_.text(), "yeni");
    EXPECT_TRUE(log_.has_message("makineden gelen pano atıldı (bağlı=true, paylaşım açık=false)"));

    // On again: the current local text goes up at the next step in the stream.
    transfer_.set_clipboard_sharing(true);
    step(transfer_, clipboard_, true);
    ASSERT_TRUE(agent_->wait_until([](const auto& a) { return clipboard_frames(a).size() == 3; },
                                   std::chrono::seconds(2)));
    EXPECT_THAT(clipboard_frames(*agent_), ::testing::ElementsAre("yerel", "yeni", "yeni"));
}

TEST_F(TransferClipboard, FailedWriteIsLoggedAndUnsentTextRetried) {
    clipboard_.copy("bekleyen");
    step(transfer_, clipboard_, true);  // no channel yet: nothing to send on
    start_connected({});
    step(transfer_, clipboard_, true);  // the sequence was reset, so it goes now
    ASSERT_TRUE(agent_->wait_until([](const auto& a) { return clipboard_frames(a).size() == 1; },
                                   std::chrono::seconds(2)));
    clipboard_.refuse_writes();
    from_host("yazılamaz");
    step(transfer_, clipboard_, true);
    EXPECT_TRUE(log_.has_message("pano yazılamadı: pano sahibi yok"));
}

namespace {

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

}  // namespace

TEST_F(TransferTest, RealClipboardUnderX) {
    // An X server of this test's own: the clipboard is shared by everything on a display.
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    {
        auto opened = stream::open_sdl_clipboard();
        ASSERT_TRUE(opened) << opened.error();
        stream::LocalClipboard& clipboard = **opened;
        start_connected({});

        // Copied on the desktop with xclip: it goes up from the steps in the stream, once.
        run("printf %s 'masaüstünden' | xclip -selection clipboard -i >/dev/null 2>&1");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (clipboard_frames(*agent_).empty() && std::chrono::steady_clock::now() < deadline) {
            SDL_PumpEvents();
            step(transfer_, clipboard, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        for (int i = 0; i < 20; ++i) step(transfer_, clipboard, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(clipboard_frames(*agent_), std::vector<std::string>{"masaüstünden"});

        // From the machine: xclip reads it back while SDL serves the selection.
        LogCapture log;
        agent_->send_frame(1, "makineden gelen");
        ASSERT_TRUE(eventually([&] { return log.has_message("makineden çerçeve: pano 15 bayt"); }));
        step(transfer_, clipboard, true);
        std::string pasted;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            pasted = run("xclip -selection clipboard -o 2>/dev/null");
            done = true;
        });
        while (!done) {
            SDL_PumpEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        reader.join();
        EXPECT_EQ(pasted, "makineden gelen");
        // The owner change our own write caused is not sent back.
        for (int i = 0; i < 20; ++i) {
            SDL_PumpEvents();
            step(transfer_, clipboard, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(clipboard_frames(*agent_).size(), 1u);
        stop_stream();
    }
    SDL_Quit();
}
