// A fresh local data folder per test: LOCALAPPDATA points into a temporary folder, reporting on.
#pragma once

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "account/report_queue.h"

namespace pelsar::account::testing {

// Anything that reads the data folder finds it through LOCALAPPDATA, so the isolation is per
// process, not per object: a subclass that overrides SetUp must call this one before it touches a
// file.
class DataDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/pelsar-account-XXXXXX";
        // mkdtemp fills in the X's in place, so pattern has to be a writable array and is read
        // only after the call.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ::setenv("LOCALAPPDATA", root_.c_str(), 1);
        ::unsetenv("PELSAR_REPORTS");
        // Just the path is set here; the folder does not exist until write() or the tested code
        // creates it.
        dir_ = root_ / "Pelsar";
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path queue_file() const { return dir_ / "pending-reports.json"; }

    // A file that cannot be opened gives nullopt, so a test can tell a missing file from an empty
    // one.
    static std::optional<std::string> read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const std::filesystem::path& p, const std::string& bytes) {
        std::filesystem::create_directories(p.parent_path());
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before the caller goes on.
        std::ofstream(p, std::ios::binary) << bytes;
    }

    std::vector<QueuedReport> queue() const { return read_report_queue(queue_file()); }

    static QueuedReport report(std::string kind, std::string id, std::string message = "m",
                               std::string at = "2026-01-01T00:00:00Z") {
        QueuedReport r;
        r.id = std::move(id);
        r.kind = std::move(kind);
        r.message = std::move(message);
        r.at = std::move(at);
        return r;
    }

    std::filesystem::path root_;
    std::filesystem::path dir_;
};

}  // namespace pelsar::account::testing
