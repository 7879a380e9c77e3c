// The peer program's server side: the entry calls InstallServerSide once, before the peer
// starts, so that the application processor can create the ServerProcessor and the photo
// parser is set up for the scans. An explicit call, not a static initialiser: the linker
// would drop an object file nothing refers to.
#pragma once

// Sets the server hooks (createServerProcessor, initPhotoParser, terminatePhotoParser) and
// keeps every other hook already installed.
void InstallServerSide();
