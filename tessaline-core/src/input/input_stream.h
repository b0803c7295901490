// The input stream: the binding's input events become packets in pooled entries, one sender
// thread merges what may be merged, encrypts by host version (AES-CBC chained across packets,
// AES-GCM with a running IV, or plain on hosts whose control stream is itself encrypted) and
// sends them on the control stream, or on their own TCP connection below host major 5. The
// queueing calls themselves are the core's outside surface (tessaline/core.h).
#pragma once

namespace tessaline::core {

int init_input_stream();
int start_input_stream();
void stop_input_stream();
void destroy_input_stream();

// Entries waiting for the sender thread; with what the caller queued, it shows whether the
// sender has taken one.
int input_send_queue_length();

}  // namespace tessaline::core
