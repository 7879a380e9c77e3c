// Process start and end hooks for the TLS library's use from many threads. OpenSSL 3 locks
// by itself and releases each thread's state when the thread ends: the hooks only log.
#pragma once

void OpenSslThreadSetup();
void OpenSslThreadCleanup();
