// The surface, overlay, fullscreen and input commands through the real program and dispatcher,
// called by a test page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/desktop_run.h"
#include "app/test_env.h"
#include "gui/x_session.h"

using namespace pelsar;
using ::testing::HasSubstr;

namespace {
const std::string kProgram =
    std::string(PELSAR_BINARY_DIR) + "/tests/presenter/pelsar-surface-page";
}

// The program runs to its end before anything is checked; the page's calls and their answers are
// then read from its log as "ui: <call> ok" or "ui: <call> err" lines.
TEST(SurfaceCommands, AnswerThePageThroughTheDispatcher) {
    // Declared before the run, so the display exists when the program starts and is still there
    // when the run is torn down.
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    test::TempEnv env;
    // Must be set before the run starts, since a child process takes its environment at launch.
    // The debug level for stream.presenter is needed for the DEBUG line checked at the end.
    setenv("PELSAR_LOG", "info,stream.presenter=debug", 1);
    test::DesktopRun run(env, kProgram);
    ASSERT_EQ(run.wait_exit(), 0) << run.output() << run.log();
    const std::string log = run.log();
    SCOPED_TRACE(log);
    // The same refusal answers five bad widths: px, minus, big, absent and json.
    const std::string header = "err x-width başlığı eksik ya da geçersiz\n";
    for (const std::string& expected : std::vector<std::string>{
             "ui: zero err geçersiz yüzey ölçüsü\n",
             "ui: missing err invalid args `rect` for command `stream_set_surface`: missing field "
             "`x`\n",
             "stream.surface: yüzey yerleştirildi (gizli): 320x180 @ 10,20\n",
             "ui: prepare ok null\n",
             "stream.surface: yüzey yerleştirildi (görünür): 320x180 @ 10,20\n",
             "ui: show ok null\n",
             "stream.surface: yüzey gizlendi reason=dialog\n",
             "ui: hide ok null\n",
             "ui: width plus ok null\n",
             "ui: width px " + header,
             "ui: width minus " + header,
             "ui: width big " + header,
             "ui: width absent " + header,
             "ui: short err bitmap uzunluğu ölçüsüyle uyuşmuyor\n",
             "ui: empty ok null\n",
             "ui: spaced ok null\n",
             "ui: json " + header,
             "ui: clear ok null\n",
             "ui: fullscreen ok false\n",
             "ui: hold ok false\n",
             "ui: vsync ok null\n",
             "stream.input: giriş yetkisi arayüzden: gamepad\n",
             "ui: scope ok null\n",
             "ui: lease 255 ok null\n",
             "ui: lease 256 err invalid args `count` for command `stream_set_lease_switch`: ",
             "ui: keypad extra ok null\n",
             "ui: keypad nokey err invalid args `bindings` for command `stream_set_keypad`: "
             "missing field `key`\n",
         }) {
        // Each text is searched in the whole log, so the list's order is not checked here. The
        // count 255 passes and 256 is refused while the arguments are parsed, before the command
        // acts.
        EXPECT_THAT(log, HasSubstr(expected));
    }
    // Only the gizli placement precedes the görünür one.
    EXPECT_LT(log.find("(gizli)"), log.find("(görünür)"));
    // Only "1" makes an overlay dismissable ("1 " reaches us as "1": the page's fetch trims
    // header values, so the unit test covers it).
    EXPECT_THAT(log, HasSubstr("DEBUG stream.presenter: bindirme: kondu (kapatılamaz)\n"));
    // One dismissable overlay anywhere in the run would fail this.
    EXPECT_THAT(log, ::testing::Not(HasSubstr("kondu (kapatılabilir)")));
}
