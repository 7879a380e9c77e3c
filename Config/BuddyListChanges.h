// The process-wide notice that the configuration's buddy lists changed: emitted on the
// setter's thread, after its mutex is released, only when a setter changed its list
// (setting an equal list emits nothing). The client side asks for the peer list again.
#pragma once

#include "Shared/KivThread/Signal1.h"

enum class BuddyListChange { kBuddies, kAvailableMedia };

Signal1<BuddyListChange>& BuddyListsChangedSignal();
