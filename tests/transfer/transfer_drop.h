// Synthetic SDL drop events and an in-memory clipboard for the presenter-step tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "transfer/transfer.h"
#include "transfer_internal.h"

namespace pelsar::test {

// The events of one step: a drop-file event per path, then drop-complete.
class DropEvents {
  public:
    // With `complete` false no drop-complete event follows the paths, so the events read like a
    // drop still under way; with no paths either, the list is empty.
    explicit DropEvents(const std::vector<std::string>& paths, bool complete = true) {
        for (const auto& p : paths) {
            SDL_Event e{};
            e.type = SDL_DROPFILE;
            // Each event gets a heap copy of its path. The destructor frees it, so the strings
            // last as long as this object, and copying is deleted because two owners would free
            // them twice.
            e.drop.file = ::strdup(p.c_str());
            events_.push_back(e);
        }
        if (complete) {
            SDL_Event e{};
            e.type = SDL_DROPCOMPLETE;
            events_.push_back(e);
        }
    }
    ~DropEvents() {
        for (auto& e : events_) {
            // Only drop-file events had their string allocated here, so the type decides what is
            // freed; `free` matches `strdup`.
            if (e.type == SDL_DROPFILE) ::free(e.drop.file);
        }
    }
    DropEvents(const DropEvents&) = delete;
    DropEvents& operator=(const DropEvents&) = delete;
    std::span<const SDL_Event> events() const { return events_; }

  private:
    std::vector<SDL_Event> events_;
};

// A clipboard without a system behind it. The sequence starts at 1 and rises by one with each text
// stored, even when the text is the same as before.
class MemoryClipboard final : public stream::LocalClipboard {
  public:
    std::uint32_t sequence() override { return sequence_; }
    std::optional<std::string> text() override { return text_; }
    tl::expected<void, std::string> set_text(const std::string& text) override {
        // A refused write returns before anything changes: text, sequence and `writes` stay as
        // they were.
        if (refuse_) return tl::unexpected(std::string("pano sahibi yok"));
        copy(text);
        // Counts only texts stored through `set_text`. A direct `copy` moves the sequence but not
        // this, so a test can tell the two apart.
        ++writes;
        return {};
    }
    // What the user copying something does.
    void copy(const std::string& text) {
        text_ = text;
        ++sequence_;
    }
    void refuse_writes() { refuse_ = true; }
    int writes = 0;

  private:
    std::optional<std::string> text_;
    std::uint32_t sequence_ = 1;
    bool refuse_ = false;
};

// Runs one presenter step. The defaults pass no events at all, which is a step in which nothing
// was dropped.
inline void step(stream::TransferCore& transfer, stream::LocalClipboard& clipboard, bool in_stream,
                 const std::vector<std::string>& dropped = {}, bool complete = false) {
    DropEvents events(dropped, complete);
    transfer.accept_dropped_files(clipboard, events.events(), in_stream);
}

// A whole drop outside the stream, closed by drop-complete, with a throwaway clipboard for tests
// that don't look at it.
inline void drop(stream::TransferCore& transfer, const std::vector<std::string>& paths) {
    MemoryClipboard clipboard;
    DropEvents events(paths);
    transfer.accept_dropped_files(clipboard, events.events(), false);
}

}  // namespace pelsar::test
