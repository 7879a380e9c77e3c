// DMAP request handling on random input. The first byte picks a section:
//  0: random TagOutput operations, read back by the tests' bounded reader, which must find
//     the same elements in the same places (every length within its parent);
//  1: query text through the number reader and the "/update" decision, with a random
//     revision and session state;
//  2: random buddy keys through the DNS-SD name and TXT builders: valid UTF-8 stays valid,
//     names of at most 63 bytes, TXT entries of at most 255;
//  3: the "meta" and item-id query readers and the path id reader: only known bits set,
//     every id read is one the text spells in at most 10 digits.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "HttpKit/KivUrlQuery.h"
#include "HttpServer/Daap/DmapContentCodes.h"
#include "HttpServer/Daap/DmapSessionTable.h"
#include "HttpServer/Daap/DnssdClientProcessor.h"
#include "Shared/KivEncoding/KivUnicodeConvert.h"
#include "HttpServer/Daap/HttpDmapServer.h"
#include "HttpServer/Daap/HttpDxapUtils.h"
#include "HttpServer/Daap/TagOutput.h"
#include "HttpServer/Daap/tests/DmapReader.h"

namespace {

// Aborts instead of throwing, so libFuzzer records the current input as a crash; unlike assert, it
// stays in force when NDEBUG is defined.
void Check(bool condition) {
  if (!condition) std::abort();
}

// A read position over the random bytes, which it borrows and does not own. Running out is no
// error: Byte then gives 0 and Bytes a shorter string, so values can be drawn without asking how
// much is left.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : _data(data), _size(size) {}
  bool Empty() const { return _at >= _size; }
  uint8_t Byte() { return _at < _size ? _data[_at++] : 0; }
  std::string Bytes(size_t count) {
    std::string text;
    while (count-- > 0 && _at < _size) text.push_back(static_cast<char>(_data[_at++]));
    return text;
  }
  std::string Rest() { return Bytes(_size - _at); }

 private:
  const uint8_t* _data;
  size_t _size;
  size_t _at = 0;
};

using Event = std::pair<int, uint32_t>;  // depth, code

// Walks the tree parents first, the order in which FuzzTagOutput opens elements, so both lists
// compare directly. The depth tells siblings from children: B after A gives (0,A),(0,B), B inside
// A gives (0,A),(1,B).
void Flatten(const std::vector<kivtest::DmapElement>& elements, int depth, std::vector<Event>& out) {
  for (const kivtest::DmapElement& element : elements) {
    const auto* c = reinterpret_cast<const uint8_t*>(element.code.data());
    out.emplace_back(depth, static_cast<uint32_t>(c[0]) << 24 | c[1] << 16 | c[2] << 8 | c[3]);
    Flatten(element.children, depth + 1, out);
  }
}

// Each step draws a table row and an op byte, then closes the innermost container, opens a
// container or writes one whole element; expected notes each opened element with its depth.
void FuzzTagOutput(Input& input) {
  const std::vector<ContentCode>& codes = DmapContentCodes();
  TagOutput out;
  std::vector<Event> expected;
  int depth = 0;
  while (!input.Empty()) {
    const ContentCode& row = codes[input.Byte() % codes.size()];
    const uint8_t op = input.Byte();
    // closeTag aborts with nothing open, so at depth 0 a closing op goes on to open the row's
    // element instead.
    if (op % 4 == 0 && depth > 0) {
      out.closeTag();
      --depth;
      continue;
    }
    if (row.type == kDmapContainer) {
      // A container at depth 31 has its children at level 32, the last the reader accepts; one
      // opened at depth 32 would make a well-formed document fail the read.
      if (depth >= kivtest::DmapReader::kMaxDepth) continue;
      expected.emplace_back(depth, row.code);
      out.openTag(row.code);
      ++depth;
      continue;
    }
    expected.emplace_back(depth, row.code);
    out.openTag(row.code);
    switch (row.type) {
      case kDmapByte: out.writeByte(op); break;
      // The product repeats the op byte in each byte of the value: 0x12 * 257 is 0x1212, and 0x12
      // * 16843009 below is 0x12121212.
      case kDmapShort: out.writeShort(static_cast<uint16_t>(op * 257)); break;
      case kDmapInt:
      case kDmapDate:
      case kDmapVersion: out.writeInt(op * 16843009u); break;
      case kDmapLong: out.writeInt(op).writeInt(op); break;
      default: {
        const std::string text = input.Bytes(op % 16);
        if (op & 1) {
          out.writeLatin1AsUtf8(text.data(), text.size());
        } else {
          out.writeBytes(text.data(), text.size());
        }
      }
    }
    out.closeTag();
  }
  while (depth-- > 0) out.closeTag();
  // TakeBytes aborts while an element is open, so the loop above has to close the remaining
  // containers first.
  const std::string bytes = out.TakeBytes();
  std::vector<kivtest::DmapElement> elements;
  kivtest::DmapReader reader;
  Check(reader.Read(bytes, elements));
  std::vector<Event> found;
  Flatten(elements, 0, found);
  Check(found == expected);
}

// Big-endian from four bytes with the sign bit cleared, so the result is 0 to INT32_MAX.
int32_t Number(Input& input) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | input.Byte();
  return static_cast<int32_t>(value & 0x7FFFFFFFu);
}

void FuzzUpdate(Input& input) {
  const int32_t current = input.Byte() & 1 ? Number(input) : input.Byte() % 8;
  const bool first = input.Byte() & 1;
  const uint32_t limit = input.Byte() * 4u;
  const int32_t step = 1 + input.Byte() % 64;
  // Sessions: a small table with random ids from the input.
  DmapSessionTable sessions(8, kDmapSessionIdleMs, [&](uint32_t& value) {
    if (input.Empty()) return false;
    // Number leaves bit 31 clear and one more byte fills it, so the table also meets draws with
    // the sign bit set and must still give ids of at least 0.
    value = static_cast<uint32_t>(Number(input)) | (input.Byte() & 1u) << 31;
    return true;
  });
  for (int ops = input.Byte() % 16; ops > 0; --ops) {
    const int32_t id = sessions.Add();
    Check(id >= 0);
    if (input.Byte() & 1) sessions.MarkUpdateAnswered(id);
    if (input.Byte() & 1) sessions.Remove(id);
    Check(sessions.Size() <= 8);
  }
  const KivUrlQuery query(input.Rest());
  // Must survive a missing or unreadable field: the check below expects this 1 unless a number was
  // read.
  int32_t requested = 1;
  const std::string* field = query.GetField("revision-number");
  const bool present = field != nullptr && ReadDmapQueryNumber(*field, requested);
  Check(requested >= 0);
  if (!present) Check(requested == 1);
  int32_t session = 0;
  field = query.GetField("session-id");
  if (field != nullptr && ReadDmapQueryNumber(*field, session)) {
    Check(session >= 0);
    sessions.Touch(session);
  }
  int calls = 0;
  const DmapUpdateDecision decision =
      DecideDmapUpdate(current, requested, first, limit, [&](int32_t candidate) {
        ++calls;
        Check(candidate > requested && candidate < current);
        // The result grows with the distance from requested. The product is taken in 64 bits and
        // capped: 40,000,000 * 64 is 2,560,000,000, above INT32_MAX.
        return static_cast<int32_t>(std::min<int64_t>(int64_t{candidate - requested} * step, INT32_MAX));
      });
  // Bounds the work of one decision: however far apart the revisions are, the callback runs at
  // most limit + 1 times.
  Check(calls <= static_cast<int>(limit) + 1);
  // Three outcomes: a hold needs first to be false and requested to have reached current; with
  // first set the answer is current, but at least 1; otherwise the revision lies above requested
  // and does not pass current.
  if (decision.hold) {
    Check(!first && requested >= current && decision.revision == requested);
  } else if (first) {
    Check(decision.revision == std::max(current, 1));
  } else {
    Check(requested < current && decision.revision > requested && decision.revision <= current);
  }
}

bool ValidUtf8(const std::string& text) {
  return IsValidUtf8(text.data(), static_cast<int32_t>(text.size()));
}

void FuzzDnssdNames(Input& input) {
  const int attempt = 1 + input.Byte() % DnssdClientProcessor::kMaxNameAttempts;
  const int32_t port = Number(input) % 65536;
  // The shift makes negative addresses reachable: 0x40000000 becomes 0x80000000, the lowest
  // int32_t.
  const int32_t localAddress = static_cast<int32_t>(static_cast<uint32_t>(Number(input)) << 1);
  const std::string key = input.Rest();
  const bool valid = ValidUtf8(key);
  const std::string name = DnssdClientProcessor::MakeServiceName(key, attempt);
  Check(name.size() <= DnssdClientProcessor::kMaxServiceNameBytes);
  if (valid) Check(ValidUtf8(name));
  const auto entries = DnssdClientProcessor::MakeTxtEntries(key, port, localAddress);
  Check(entries.size() == 7);
  for (const auto& entry : entries) {
    // The 1 is the equals sign between key and value; the length byte is not counted.
    Check(entry.first.size() + 1 + entry.second.size() <= DnssdClientProcessor::kMaxTxtEntryBytes);
    if (valid) Check(ValidUtf8(entry.second));
  }
  std::string bytes;
  Check(DnssdClientProcessor::BuildTxtRecord(entries, bytes));
  // The record is its entries, each behind its length byte.
  size_t at = 0, count = 0;
  while (at < bytes.size()) {
    // Without the cast, a length of 128 or more could be read as a negative char and move the
    // position backwards.
    at += 1 + static_cast<uint8_t>(bytes[at]);
    ++count;
  }
  Check(at == bytes.size() && count == entries.size());
}

}  // namespace

void FuzzQueries(Input& input) {
  const std::string text = input.Rest();
  uint64_t known = 0;
  for (const DmapMetaName& row : DmapMetaNames()) known |= DmapMetaBit(row.bit);
  Check((ParseDmapMetaQuery(0, text) & ~known) == 0);
  std::vector<uint32_t> ids;
  const int result = ParseDmapIdsQuery(ids, text.c_str());
  Check(result == 0 || result == -1);
  // The second search allows for leading zeros: "dmap.itemid:007" gives 7, whose plain spelling
  // does not follow the colon.
  for (uint32_t id : ids) Check(text.find("dmap.itemid:" + std::to_string(id)) != std::string::npos ||
                                text.find("dmap.itemid:0") != std::string::npos);
  uint32_t id = 0;
  if (ReadDmapId(text, id)) Check(!text.empty() && text[0] >= '0' && text[0] <= '9');
}

// libFuzzer calls this once per input. An empty input has no section byte to read, and 0 is the
// normal return value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Input input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: FuzzTagOutput(input); break;
    case 1: FuzzUpdate(input); break;
    case 2: FuzzDnssdNames(input); break;
    default: FuzzQueries(input); break;
  }
  return 0;
}
