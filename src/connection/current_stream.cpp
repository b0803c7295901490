/*
 * Decides which stream is current by comparing a ticket's serial with the latest one while that
 * stream is live. Tickets do their work through the CurrentStream they share, whose one mutex
 * guards the serial, the live flag and the host audio. Beginning or ending a stream wakes the
 * tickets that wait.
 */
#include "connection/current_stream.h"

namespace pelsar::stream {

std::string_view host_audio_text(HostAudioPresence presence) {
    switch (presence) {
        case HostAudioPresence::Present:
            return "present";
        case HostAudioPresence::Absent:
            return "absent";
        case HostAudioPresence::Unknown:
            break;
    }
    return "unknown";
}

bool StreamTicket::current() const {
    return owner_ && owner_->is_current(*this);
}

bool StreamTicket::wait_current(std::chrono::steady_clock::duration limit) const {
    if (!owner_) return false;
    std::unique_lock lock(owner_->mutex_);
    // The predicate absorbs spurious wake-ups. If begin() has meanwhile moved on to stream 5, a
    // waiter with serial 4 still finds itself ended, although live_ is true again.
    owner_->ended_.wait_for(lock, limit, [&] { return !owner_->current_locked(*this); });
    return owner_->current_locked(*this);
}

bool StreamTicket::set_host_audio(HostAudioPresence presence) const {
    if (!owner_) return false;
    std::lock_guard lock(owner_->mutex_);
    if (!owner_->current_locked(*this) || owner_->host_audio_ == presence) return false;
    owner_->host_audio_ = presence;
    return true;
}

StreamTicket CurrentStream::begin() {
    std::lock_guard lock(mutex_);
    end_locked();
    ++serial_;
    live_ = true;
    // shared_from_this() needs this object to be owned by a shared_ptr; the ticket then keeps it
    // alive.
    return StreamTicket(shared_from_this(), serial_);
}

void CurrentStream::end() {
    std::lock_guard lock(mutex_);
    end_locked();
}

bool CurrentStream::end(const StreamTicket& ticket) {
    if (ticket.owner_.get() != this) return false;
    std::lock_guard lock(mutex_);
    if (!current_locked(ticket)) return false;
    end_locked();
    return true;
}

bool CurrentStream::is_current(const StreamTicket& ticket) const {
    if (ticket.owner_.get() != this) return false;
    std::lock_guard lock(mutex_);
    return current_locked(ticket);
}

HostAudioPresence CurrentStream::host_audio() const {
    std::lock_guard lock(mutex_);
    return host_audio_;
}

void CurrentStream::end_locked() {
    live_ = false;
    host_audio_ = HostAudioPresence::Unknown;
    ended_.notify_all();
}

}  // namespace pelsar::stream
