// The account side of a host program: every later peer tree makes an XmppProcessor once its
// client side's cache exists, and other threads hand account operations to its thread.
#pragma once

#include <functional>

#include "Shared/AccountManager/AccountManager.h"
#include "Shared/AccountManager/AccountManagerCallbacks.h"
#include "XmppClient/XmppProcessor.h"

// observer (may be null; must outlive every tree) gets each callback after the processor's
// own handling, on the processor's thread; Disconnected 9 and 10 come on the caller's thread
// of ResetPassword, so an observer that keeps state locks it. settings: the retry steps and
// waits of each processor (a test host shortens them).
void InstallAccountSide(AccountManagerCallbacks* observer,
                        XmppProcessorSettings settings = XmppProcessorSettings());

// Runs the operation on the running account processor's thread: false without one.
bool PostAccountOperation(std::function<void(AccountManager&)> operation);
