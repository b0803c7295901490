// Test seams of the transfer module: a clock for the upload's waits and shorter socket times.
#pragma once

#include <chrono>

#include "transfer_internal.h"

namespace pelsar::stream {

// The clock uploads use from now on; nullptr restores the steady clock. The clock must outlive
// every upload that uses it.
void set_transfer_clock_for_testing(TransferClock* clock);

struct ChannelTimes {
    std::chrono::milliseconds connect{2000};
    std::chrono::milliseconds greeting{3000};
    std::chrono::milliseconds session_receive{20000};
    std::chrono::milliseconds send{10000};
    int pause_steps = 30;  // of 100 ms
};
// Applies to channel threads started afterwards.
void set_channel_times_for_testing(const ChannelTimes& times);
ChannelTimes channel_times();

}  // namespace pelsar::stream
