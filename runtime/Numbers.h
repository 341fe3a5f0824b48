#pragma once

#include <cstdint>

// The numbers that name the engine's mailboxes, start bits, event flags and locks.
namespace mivel {

// Mailbox 0xFFFFFFFF: "no sender" in a mail's source, and the box of worker tasks.
constexpr uint32_t kNoBox = 0xFFFFFFFF;

// Task numbers; each task's main mailbox is its number and its reply box the number plus one.
enum TaskNumber : uint32_t {
  kUserInterfaceTaskNumber = 0,
  kControlTaskNumber = 3,
  kNodeTaskNumber = 5,
  kLinkTaskNumber = 7,
  kConnectionTaskNumber = 9,
  kQueryTaskNumber = 11,
  kKeyTaskNumber = 13,
  kTimerTaskNumber = 19,
};

// Bits of event flag 1 (start gate and liveness).
enum StartBit : uint32_t {
  kUserInterfaceStartBit = 0x1,
  kControlStartBit = 0x2,
  kNodeStartBit = 0x4,
  kQueryStartBit = 0x8,
  kKeyStartBit = 0x10,
  kTimerStartBit = 0x20,
  kLinkStartBit = 0x100,
  kConnectionStartBit = 0x200,
};

enum EventFlagNumber : uint32_t {
  kStartFlag = 1,
  kLinkFlag = 2,
};

// Bits of event flag 2.
enum LinkFlagBit : uint32_t {
  kLinkingBit = 0x1,   // the link task is making links
  kStopLinkingBit = 0x2,  // stop linking now
};

enum LockNumber : uint32_t {
  kKeyTableLock = 0,
  kNodeTableLock = 1,
  kConnectionTableALock = 2,
  kConnectionTableBLock = 3,
  kConnectionTableCLock = 4,
  kConnectionTableDLock = 5,
  kUploaderTableLock = 6,
  kDownloaderTableLock = 7,
  kEncoderTableLock = 8,
  kDecoderTableLock = 9,
  kDownloadListLock = 10,
  kCacheHeaderTableLock = 11,
};
constexpr uint32_t kLockCount = 12;
// The order a thread takes several of them in, which is not their numbering: it waits for a lock
// only while every lock it holds ranks lower. A lock it holds already may be entered again at
// any time, and one it only tries for waits for nothing. Debug builds check it on each acquire.
// First the control task's supervision: a worker table, the download list it serves, then the
// other worker tables its passes count or stop; then the key, node and link tables; the cache
// index last, since every worker and the key task record in it under their own locks.
constexpr uint32_t kLockRank[kLockCount] = {
    5,              // kKeyTableLock
    6,              // kNodeTableLock
    7, 8, 9, 10,    // kConnectionTableALock to kConnectionTableDLock
    2,              // kUploaderTableLock
    0,              // kDownloaderTableLock
    4,              // kEncoderTableLock
    3,              // kDecoderTableLock
    1,              // kDownloadListLock
    11,             // kCacheHeaderTableLock
};

// Mail kinds in use across the engine.
enum MailKind : uint32_t {
  kReceivedCommandMail = 1,
  kQueryMail = 3,
  kDiffusionRequestMail = 4,
  kConditionalDiffusionRequestMail = 5,
  kKeysMail = 6,
  kRestartMail = 7,
  kTerminateMail = 8,
  kAddSearchWordMail = 9,
  kRemoveSearchWordMail = 10,
  kSendCommandMail = 11,
  kTimerTickMail = 12,
  kMakeLinkMail = 13,
  kNodeDetailsMail = 14,
  kReloadNodeListMail = 15,
  kAddDownloadMail = 16,
  kRegisterTimerMail = 17,
  kDecodeNowMail = 18,
  kRemoveDownloadMail = 19,
  kRemoveDownloadWithDataMail = 20,
  // A worker has ended: the control task supervises at once rather than at its next tick.
  kWorkerEndedMail = 21,
  // Keys of files this node has just shared, for the query task to offer its links at once.
  kOfferKeysMail = 22,
};

}  // namespace mivel
