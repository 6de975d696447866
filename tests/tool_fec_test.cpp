// The tool's FEC reception: rtpts demo --fec rebuilds what the loss took, judged by the set-based
// oracle on the drops the sender reports, and rtpts recv --fec takes its settings or refuses them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "FecOracle.h"
#include "FreePorts.h"
#include "ToolRun.h"

namespace {

using namespace tooltest;

// With exceptions off, malformed or empty JSON comes back as a discarded value, not an object, so
// a caller should check is_object() before indexing into it.
nlohmann::json readJson(const std::string& path) {
  return nlohmann::json::parse(readFile(path), nullptr, false);
}

TEST(ToolFec, DemoRebuildsEveryDropTheMatrixAllows) {
  struct Case {
    const char* matrix;
    unsigned columns, rows;
    const char* loss;
  };
  const Case cases[] = {{"10,10", 10, 10, "2"}, {"5,5", 5, 5, "10"}};
  const std::string sample = readFile(kSample);
  constexpr size_t kPayload = 1316;
  // Rounded up, because the last packet may carry less than a full payload: 2 x 1316 + 1 bytes
  // make 3 packets.
  const size_t packets = (sample.size() + kPayload - 1) / kPayload;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.matrix);
    TempDir dir;
    Result r = runTool(dir, {"demo", "-o", dir.file("demo.ts"), "--fec", c.matrix, "--loss", c.loss,
                             "--stats-json", dir.file("demo.json")});
    ASSERT_EQ(r.code, 0) << r.err;
    const nlohmann::json j = readJson(dir.file("demo.json"));
    ASSERT_TRUE(j.is_object());
    // The reported indices are narrowed to 16 bits to match the numbers in the oracle's groups, so
    // the comparison holds only while the sample makes at most 65536 packets; beyond that two
    // packets would share a number.
    std::set<uint16_t> dropped;
    for (const auto& i : j["sender"]["dropped_packets"])
      dropped.insert(static_cast<uint16_t>(i.get<size_t>()));
    // Without a drop the rest of the test would pass without any repair having been needed.
    ASSERT_FALSE(dropped.empty());
    // Column FEC for each complete matrix, row FEC for each complete row (of a last matrix
    // left incomplete too), indices from the first packet.
    const unsigned cells = c.columns * c.rows;
    // The integer division counts complete matrices only. With 10x10 and 250 packets it gives 2,
    // so packets 200-249 get no column group and rely on their rows.
    std::vector<std::vector<uint16_t>> groups = fec_oracle::matrixGroups(
        0, c.columns, c.rows, static_cast<unsigned>(packets / cells), false);
    // A row is added only if all its columns exist: with 10 columns and 57 packets the last base
    // is 40, and packets 50-56 belong to no row.
    for (size_t base = 0; base + c.columns <= packets; base += c.columns) {
      std::vector<uint16_t> row;
      for (unsigned k = 0; k < c.columns; ++k)
        row.push_back(static_cast<uint16_t>(base + k));
      groups.push_back(row);
    }
    const std::set<uint16_t> rebuilt = fec_oracle::recoverable(groups, dropped);
    std::string want;
    size_t gone = 0;
    for (size_t i = 0; i < packets; ++i) {
      const uint16_t k = static_cast<uint16_t>(i);
      if (dropped.count(k) && !rebuilt.count(k)) {
        ++gone;
        continue;
      }
      // substr stops at the end of the sample, so a short last packet adds just the bytes it has.
      want += sample.substr(i * kPayload, kPayload);
    }
    // Comparing the equality with true keeps a failure from printing both binary streams.
    EXPECT_EQ(readFile(dir.file("demo.ts")) == want, true) << gone << " unrecoverable";
    // The tool's lost figure is what stayed missing after the repair, not the number of drops.
    EXPECT_EQ(j["lost"].get<size_t>(), gone);
    EXPECT_EQ(j["residual_expected"].get<size_t>(), gone);
    EXPECT_TRUE(j["identical"].get<bool>());
    EXPECT_EQ(j["fec_matrix"].get<std::string>(),
              std::to_string(c.columns) + "x" + std::to_string(c.rows));
    EXPECT_NE(r.err.find("rtpts demo: FEC matrix " + std::to_string(c.columns) + "x" +
                         std::to_string(c.rows) + ": rebuilt "),
              std::string::npos)
        << r.err;
    const std::string verdict =
        gone == 0 ? " is byte-identical to the sample (" + std::to_string(sample.size()) + " bytes)"
                  : " is byte-identical to the sample less the " + std::to_string(gone) +
                        " packets that could not come back";
    EXPECT_NE(r.err.find(verdict), std::string::npos) << r.err;
  }
}

// Fault guarded: the listening line with --fec did not name P+2 and P+4 (nor --rist P+1).
TEST(ToolFec, ListeningLineNamesTheRepairPorts) {
  TempDir dir;
  const int port = freeEvenPort();
  ASSERT_GT(port, 0);
  // No stream is sent, so --duration ends the run and only the listening line is judged, not the
  // exit code.
  Result r = runTool(dir, {"recv", "-p", std::to_string(port), "--fec", "--rist", "--duration",
                           "0.2", "-o", dir.file("got.ts")});
  const std::string want = "rtpts recv: listening on udp port " + std::to_string(port) +
                           ", RTCP on port " + std::to_string(port + 1) + ", FEC on ports " +
                           std::to_string(port + 2) + " and " + std::to_string(port + 4) + "\n";
  EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
}

TEST(ToolFec, RecvRefusesFecWithTcpAndRawFraming) {
  TempDir dir;
  const std::vector<std::vector<std::string>> refused = {
      {"recv", "-p", "5000", "--fec", "--tcp"},
      {"recv", "-p", "0", "--fec"},
      {"recv", "-p", "5000", "--fec", "--format", "raw"},
      {"recv", "-p", "5000", "--fec-max-wait", "100"},  // needs --fec
      {"recv", "-p", "5000", "--fec", "--fec-max-wait", "0"},
  };
  for (const auto& args : refused) {
    Result r = runTool(dir, args);
    // A refusal needs both a failing exit code and a message on stderr.
    EXPECT_NE(r.code, 0) << args.back();
    EXPECT_NE(r.err, "") << args.back();
  }
}

}  // namespace
