// Plugs the server side (the buddies' requests, the file server, the photo parser) into
// the peer process.
#pragma once

// Adds the server's hooks to those installed; called once before PeerInitialize.
void KivInstallServerSideHooks();
