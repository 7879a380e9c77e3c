// What a server does with one stream of a buddy's connection: read one enciphered request,
// check it, and answer it on the same stream. The answers to file requests (a header
// message, a block header, then the bytes XOR-ed with the stream's key) are what the
// requesting side's ZepInputStream reads.
#pragma once

#include <cstdint>
#include <string>

class BuddyList;
class FileServer;
class XRequestFile;
class XRequestFileWithProfile;
class ZepConnection;
namespace KivCrypto {
class Key;
}

namespace StreamProcessing {

// The largest request message; a larger one ends the stream with Zep::E_ERROR.
constexpr uint32_t kMaxRequestSize = 16383;
// A request that deciphers to no known message (a wrong key, or garbage).
constexpr int32_t kUnexpectedMessage = 70;
// Every media kind: what a file request asks for when its kinds are checked.
constexpr uint32_t kAllMediaKinds = 7;

// The media kinds (music 1, photo 2, video 4) a requester may receive of the requested
// ones: music only for an empty name; what was asked for the own account; for the first
// buddy of that name, music when it has no groups or its first group is "", else music
// and photos by its "Music" and "Photo" groups; nothing for anyone else.
uint32_t GetAllowedMediaTypes(const std::string& requester, uint32_t requestedTypes, const BuddyList& buddies,
                              bool isOwnAccount);

// The stream's own copy of the connection's session key.
bool readSessionKey(ZepConnection* connection, int streamId, const KivCrypto::Key& sessionKey,
                    KivCrypto::Key* streamKey);

// Reads one request and answers it. False when the stream must not be read again; *result
// is a transport code, a file-response code or kUnexpectedMessage.
bool ReadWriteRequest(FileServer* fileServer, ZepConnection* connection, int streamId, const KivCrypto::Key& key,
                      const std::string& requester, int32_t* result);

// The stored bytes from offsetInBytes. 0 after a complete answer (errors 10, 20 and 30
// are answers), else the transport's code.
int32_t processXRequestFile(FileServer* fileServer, const XRequestFile& request, ZepConnection* connection,
                            int streamId, const KivCrypto::Key& key, const std::string& requester);

// The file through a transcoder for the request's profile (media type 1, 2 or 3): header,
// block header (ZepUtils::kTranscodedBlockLength, 0), then the converted bytes until the
// stream is closed. 0 after a complete answer, 30 when no transcoder could be prepared
// (the stream is then closed after the block header), else the transport's or the
// transcoder's code.
int32_t processXRequestFileWithProfile(FileServer* fileServer, const XRequestFileWithProfile& request,
                                       ZepConnection* connection, int streamId, const KivCrypto::Key& key,
                                       const std::string& requester);

}  // namespace StreamProcessing
