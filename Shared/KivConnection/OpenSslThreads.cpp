/*
 * The two hooks share no state and need no pairing; setup logs the version text of the OpenSSL
 * library in use.
 */
#include "Shared/KivConnection/OpenSslThreads.h"

#include <openssl/crypto.h>

#include "Shared/KivBase/KivTrace.h"

void OpenSslThreadSetup() {
  KIV_DEBUG("OpenSslThreadSetup(): %s locks for its threads itself", OpenSSL_version(OPENSSL_VERSION));
}

void OpenSslThreadCleanup() { KIV_DEBUG("OpenSslThreadCleanup(): nothing to release"); }
