// The parser object: creation, initial state, OSAL objects, dump switch, statistics, release.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "ResourceCheck.h"
#include "parser_test_support.h"

namespace {

using namespace parser_test;

// A file that cannot be opened gives an empty string, the same as an empty file, so a caller that
// must tell the two apart needs a second check.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The marker file and the dump outlive a test, so both are removed before and after each one.
// TearDown also puts the dump path back, because a test may point it elsewhere; the null arguments
// leave the other two paths as they are.
class ParserObject : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = debugDir();
    remove((dir_ + "/dumpenable").c_str());
    remove((dir_ + "/rtpdump.ts").c_str());
  }
  void TearDown() override {
    remove((dir_ + "/dumpenable").c_str());
    remove((dir_ + "/rtpdump.ts").c_str());
    android::setRTPDebugFilePaths(nullptr, (dir_ + "/rtpdump.ts").c_str(), nullptr);
  }
  // The temporary stream closes at the end of the statement, so the marker is on disk when this
  // returns. Call it before makeParser, since the dump file is already open or refused when that
  // returns.
  void enableDump() { std::ofstream((dir_ + "/dumpenable").c_str()) << "ignored"; }
  std::string dir_;
};

// The constructor's message is missing from the expected log: the type is refused before an object
// is built.
TEST_F(ParserObject, CreateRefusesAnyTypeBut33) {
  LogCapture log;
  EXPECT_EQ(RTPParser::create(96), nullptr);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "RTPParser:create",
                             "RTPParser:Invalid/Unsupported RTP payload type - 96"}));
}

// The parser lives in an inner block, so it is destroyed before the resource count is checked at
// the end.
TEST_F(ParserObject, CreateGivesAFreshParserAndDestroyReleasesEverything) {
  ResourceCheck resources;
  {
    LogCapture log;
    ParserPtr p(RTPParser::create(33));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "RTPParser:create",
                               "RTPParser:creating RTP Parser for RTP_PAYLOAD_MPEG2TS",
                               "RTPParser:constructor"}));
    RTPParserTestPeer peer(p.get());
    // A new parser has no ring until storage is allocated, and -1 marks positions and times that
    // are not yet known. The reorder slots and the OSAL objects, by contrast, exist from creation.
    EXPECT_EQ(peer.ring(), nullptr);
    EXPECT_EQ(peer.capacity(), 0u);
    EXPECT_EQ(peer.head(), -1);
    EXPECT_EQ(peer.tail(), -1);
    EXPECT_EQ(peer.ssrc(), -1);
    EXPECT_EQ(peer.maxRead(), -1);
    EXPECT_EQ(peer.recvPos1(), -1);
    EXPECT_TRUE(peer.queueEmpty());
    EXPECT_EQ(peer.dumpFile(), nullptr);
    EXPECT_EQ(p->getNumBytesAvailable(), 0);
    EXPECT_EQ(p->getRTPReferenceTimeStamp(), -1);
    EXPECT_EQ(p->getOldestQueuedTimeMs(), -1);
    for (unsigned i = 0; i < android::RTP_REORDER_SLOTS; ++i) EXPECT_NE(peer.slot(i), nullptr);
    EXPECT_NE(peer.criticalSection(), nullptr);
    EXPECT_NE(peer.signalQueue(), nullptr);
    EXPECT_NE(peer.dataAvailableSignal(), nullptr);

    android::RTPStatistics s;
    p->getStatistics(&s);
    EXPECT_EQ(s.totalPackets + s.droppedPackets + s.outOfOrderPackets + s.invalidPackets, 0);
    EXPECT_EQ(s.bytesReceived, 0);
    EXPECT_EQ(s.tailOffset, -1);
    EXPECT_EQ(s.socketReceiveBuffer, -1);

    log.clear();
    p->printStatistics();
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "RTPParser:statistics:totalpackets 0, packets dropped 0, out of orderPackets 0, "
                  "InvalidPackets 0",
                  "RTPParser:head offset -1,tail offser -1"}));
    log.clear();
  }
  resources.expectAllReleased();
}

// Packet 11 never comes, so 13 and 12 are still queued when the parser goes. The queue lists them
// in the order they arrived, not by sequence number.
TEST_F(ParserObject, DestroyWithStorageAndQueuedPacketsReleasesEverything) {
  ResourceCheck resources;
  {
    ParserPtr p = makeParser(4096);
    feed(p.get(), datagram(10, patternBytes(0, 100)));
    feed(p.get(), datagram(13, patternBytes(0, 100)));  // gap: queued
    feed(p.get(), datagram(12, patternBytes(0, 100)));
    RTPParserTestPeer peer(p.get());
    EXPECT_EQ(peer.queuedSeqs(), (std::vector<uint16_t>{13, 12}));
    // Destruction does not deliver them.
  }
  resources.expectAllReleased();
}

// Each failure in init is printed and construction goes on; nothing leaks either way.
TEST_F(ParserObject, InitFailuresArePrintedAndSurvived) {
  struct Case {
    int64_t failAt;  // acquisition order: 20 slots, section, queue, signal
    const char* message;
    bool queue, signal, section;
  };
  // With 20 slots acquired first, the 21st acquisition is the section, the 22nd the queue and the
  // 23rd the signal. Losing the queue means no signal either, while losing the signal keeps the
  // queue; both give the same message.
  const Case cases[] = {
      {21, "RTPParser:Error in CS creation", true, true, false},
      {22, "RTPParser:error in creating signal queue", false, false, true},
      {23, "RTPParser:error in creating signal queue", true, false, true},
  };
  for (const Case& c : cases) {
    ResourceCheck resources;
    {
      LogCapture log;
      // The failure is armed just before construction and cleared right after it, so the storage
      // allocated later in the test is not affected.
      MM_Test_FailAllocation(c.failAt);
      ParserPtr p = makeParser();
      MM_Test_FailAllocation(0);
      ASSERT_NE(p, nullptr);
      RTPParserTestPeer peer(p.get());
      EXPECT_EQ(log.count(c.message), 1u) << c.failAt;
      EXPECT_EQ(peer.signalQueue() != nullptr, c.queue) << c.failAt;
      EXPECT_EQ(peer.dataAvailableSignal() != nullptr, c.signal) << c.failAt;
      EXPECT_EQ(peer.criticalSection() != nullptr, c.section) << c.failAt;
      // Still works as a parser.
      ASSERT_EQ(p->allocatePayloadBuffer(1000), 0);
      // This also runs in the case where the critical section is null, so feeding has to cope
      // without it.
      EXPECT_EQ(feed(p.get(), datagram(1, patternBytes(0, 50))), 0);
      EXPECT_EQ(feed(p.get(), datagram(2, patternBytes(50, 50))), 0);
      EXPECT_EQ(p->getNumBytesAvailable(), 100);
    }
    resources.expectAllReleased();
  }
}

TEST_F(ParserObject, NoDumpWithoutTheMarker) {
  LogCapture log;
  ParserPtr p = makeParser(1000);
  EXPECT_EQ(RTPParserTestPeer(p.get()).dumpFile(), nullptr);
  EXPECT_EQ(log.countPrefix("RTPParser:Dump"), 0u);
  struct stat st;
  // A stat that fails shows the dump file was not created at all, not merely left empty.
  EXPECT_NE(stat((dir_ + "/rtpdump.ts").c_str(), &st), 0);
}

// The ring holds 100 bytes but 180 are delivered, so the dump has to be written as payload is
// delivered and cannot be a copy of the ring made at the end.
TEST_F(ParserObject, MarkerTruncatesTheDumpWhichGetsEveryDeliveredByte) {
  std::ofstream((dir_ + "/rtpdump.ts").c_str()) << "old content";
  enableDump();
  {
    ParserPtr p = makeParser(100);
    EXPECT_NE(RTPParserTestPeer(p.get()).dumpFile(), nullptr);
    // The old content is gone before any packet arrives. The check above that the dump is open
    // rules out a missing file, which would also read as empty.
    EXPECT_EQ(fileText(dir_ + "/rtpdump.ts"), "");
    feed(p.get(), datagram(1, patternBytes(0, 60)));
    // The pattern offset follows the sequence number, not the arrival order, so the dump equals
    // one unbroken run of 180 bytes only if packet 2 is written before packet 3.
    feed(p.get(), datagram(3, patternBytes(120, 60)));  // queued, then released by the flush
    feed(p.get(), datagram(2, patternBytes(60, 60)));
    p->flushRTPPacketsQueue();
    std::vector<uint8_t> empty;
    rtp_packet r = record(empty);
    p->pushPayload(&r);  // writes nothing
  }
  const std::vector<uint8_t> expected = patternBytes(0, 180);
  EXPECT_EQ(fileText(dir_ + "/rtpdump.ts"), std::string(expected.begin(), expected.end()));
}

TEST_F(ParserObject, DumpFileThatCannotBeMadeIsReportedAndTheParserWorks) {
  enableDump();
  // The marker is present, so the parser does try to open the dump, and opening a file does not
  // create the missing directory.
  android::setRTPDebugFilePaths(nullptr, (dir_ + "/no-such-dir/rtpdump.ts").c_str(), nullptr);
  LogCapture log;
  ParserPtr p = makeParser(100);
  EXPECT_EQ(log.count("RTPParser:Dump file fopen failed"), 1u);
  EXPECT_EQ(RTPParserTestPeer(p.get()).dumpFile(), nullptr);
  EXPECT_EQ(feed(p.get(), datagram(1, patternBytes(0, 10))), 0);
  EXPECT_EQ(feed(p.get(), datagram(2, patternBytes(10, 10))), 0);
  EXPECT_EQ(p->getNumBytesAvailable(), 20);
}

TEST(ParserDebugPaths, SettableAndNullKeepsThePath) {
  debugDir();
  // Kept as a string of its own, so that changing the path below cannot alter the value to be
  // restored.
  const std::string before = android::getRTPLocalPlaybackPath();
  android::setRTPDebugFilePaths(nullptr, nullptr, "/tmp/x.ts");
  EXPECT_STREQ(android::getRTPLocalPlaybackPath(), "/tmp/x.ts");
  EXPECT_EQ(std::string(android::getRTPDumpEnablePath()), debugDir() + "/dumpenable");
  // The paths are shared by the whole process, so the old one is put back for the tests that
  // follow.
  android::setRTPDebugFilePaths(nullptr, nullptr, before.c_str());
  EXPECT_EQ(before, android::getRTPLocalPlaybackPath());
}

}  // namespace
