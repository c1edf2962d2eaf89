// SPDX-License-Identifier: MIT
// The bench's figures, one function each, grouped by family into the fig_*.cpp files; main.cpp
// runs the one named on the command line.
#pragma once

namespace kb {

// fig_publish.cpp
void fig_publish();
void fig_batch();
void fig_pubthreads();
void fig_buffered();
void fig_buffered_latency();
// fig_receive.cpp
void fig_receive();
void fig_memory();
// fig_roundtrip.cpp
void fig_reqrep();
void fig_rings();
void fig_spin();
// fig_waits.cpp
void fig_idle();
void fig_wake();
// fig_store.cpp
void fig_errflood();
void fig_fanout();
void fig_markstorm();
void fig_ringhash();
void fig_ringmem();
// fig_clients.cpp
void fig_clients_idle();
void fig_clients_reqrep();
void fig_clients_parallel();
void fig_clients_churn();
// fig_kivbroker.cpp
void fig_forward();
// fig_tls.cpp
void fig_tls();

} // namespace kb
