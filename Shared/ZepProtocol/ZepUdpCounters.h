// What one UDP connection core has done, counted exactly: datagrams by type in each
// direction, the DATA transmissions, the acknowledgements, and every drop by its reason.
#pragma once

#include <cstdint>

struct ZepUdpCounters {
  // Valid datagrams received, by type.
  uint64_t dataIn = 0;
  uint64_t ackIn = 0;
  uint64_t keepAliveIn = 0;
  uint64_t abortIn = 0;
  uint64_t abortAckIn = 0;
  uint64_t rdvIn = 0;
  uint64_t unknownTypeIn = 0;
  // Datagrams handed to the socket, by type.
  uint64_t dataOut = 0;
  uint64_t ackOut = 0;
  uint64_t keepAliveOut = 0;
  uint64_t abortOut = 0;
  uint64_t abortAckOut = 0;
  // DATA transmissions: first ones and retransmissions (dataOut is their sum); sends that
  // failed and were undone.
  uint64_t firstSends = 0;
  uint64_t retransmissions = 0;
  uint64_t sendsUndone = 0;
  // Times a stream's send found the packet pool at its limit and waited for its own
  // packets to be acknowledged.
  uint64_t sendsShortOfPackets = 0;
  // Acknowledgement records put into ACK packets, and records received and applied.
  uint64_t ackRecordsOut = 0;
  uint64_t ackRecordsIn = 0;
  // DATA copies of packets already held or delivered (acknowledged again, not delivered),
  // and DATA for remembered streams that ended here unaborted: late copies, and what the
  // peer sent before it learnt of the close (acknowledged, not delivered).
  uint64_t duplicatesIn = 0;
  uint64_t lateCopiesIn = 0;
  // Closing streams whose end the peer never acknowledged while it was heard otherwise:
  // the stream was given up and aborted, the connection kept.
  uint64_t endsGivenUp = 0;
  // Drops, by reason.
  uint64_t dropInvalid = 0;          // size, signature, version, checksum, number
  uint64_t dropUnknownStream = 0;    // DATA for no stream, without the opening flag, not a late copy
  uint64_t dropClosedStream = 0;     // DATA for a stream being closed
  uint64_t dropIdInUse = 0;          // an opening packet on the id of a stream opened here
  uint64_t dropBeyondWindow = 0;     // 256 or more ahead of the next to deliver
  uint64_t dropStreamLimit = 0;      // the peer already holds its streams' bound
  uint64_t dropHeldLimit = 0;        // the connection already holds its packets' bound
  uint64_t dropNoPacket = 0;         // the receive pool is exhausted
  uint64_t dropAckRecord = 0;        // a record naming no transmission (counter above 63, or a copy not sent)
  uint64_t dropAckUnknownStream = 0; // a record for a stream no longer here
  uint64_t dropAckQueueFull = 0;     // more than one ACK packet's records in one period
};
