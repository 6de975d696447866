// rtpts-probe: a small live ffprobe for an RTP port. It hosts the stream port the way a media
// framework does, behind a libavformat AVIOContext, and demuxes what arrives as MPEG-TS.
//
//   rtpts-probe [URL | --port P] [--iface IF] [--format rtp|raw|auto] [--payload-type N]
//               [--duration S] [--idle S] [--rcvbuf BYTES] [--tcp [--framing rfc4571]]
//               [--quiet | --verbose]
//
// URL is what `rtpts recv` takes: rtp://[SOURCE@]ADDRESS:PORT (RTP) or udp://... (bare TS).
//
// stdout: one line per program and per stream once the demuxer has found them, a running
// count of demuxed packets per stream every second, and the totals at the end.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "NetworkSettings.h"
#include "NetworkUrl.h"
#include "RTPStreamPort.h"
#include "mm_log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> interrupted{false};

void onSignal(int) { interrupted.store(true); }

struct ProbeOptions {
  long port = 0;         // 0: any free port, reported on stderr
  std::string url;       // instead of --port: rtp:// or udp://, with a group, sources, address
  std::string iface;     // the interface to join the URL's group on
  std::string format;    // rtp, raw or auto; empty: as the URL's scheme says
  rtpts::NetworkUrl where;
  unsigned int payloadType = 33;
  double duration = 0;   // seconds; 0: until interrupted or idle
  double idle = 0;       // end once the stream has been silent this long after it started
  int receiveBuffer = 0;
  bool tcp = false;
  android::RTPTcpFraming framing = android::RTP_TCP_FRAMING_NONE;
  bool quiet = false;
  bool verbose = false;
};

void usage(FILE* out) {
  std::fprintf(out,
               "usage: rtpts-probe [URL | --port P] [--iface IF] [--format rtp|raw|auto]\n"
               "                   [--payload-type N] [--duration S] [--idle S] [--rcvbuf BYTES]\n"
               "                   [--tcp [--framing none|rfc4571]] [--quiet | --verbose]\n"
               "  Receives RTP/MPEG-TS on port P (0: any free port), or where URL says\n"
               "  (rtp://[SOURCE@]ADDRESS:PORT, udp://... for bare TS, as rtpts recv takes),\n"
               "  demuxes it with libavformat and prints programs, streams and packet counts.\n"
               "  --iface IF    join the URL's group on this interface (a name or an index)\n"
               "  --format F    rtp, raw (bare TS) or auto (default: as the URL's scheme says)\n"
               "  --payload-type N  RTP payload type of the stream, 0-127 (default 33)\n"
               "  --duration S  stop after S seconds (default: run until interrupted)\n"
               "  --idle S      stop once no data has arrived for S seconds after the first\n"
               "  --rcvbuf N    socket receive buffer to ask for, in bytes\n"
               "  --quiet       no library log on stderr\n"
               "  --verbose     the library's traces as well as its warnings\n");
}

bool parseNumber(const char* text, double* value) {
  char* end = nullptr;
  *value = std::strtod(text, &end);
  return end != text && *end == '\0' && *value >= 0;
}

android::RTPFraming framingNamed(const std::string& name) {
  if (name == "raw")
    return android::RTP_FRAMING_RAW_TS;
  return name == "auto" ? android::RTP_FRAMING_AUTO : android::RTP_FRAMING_RTP;
}

// The URL read as recv reads it, and what goes with it; 0, or 1 after one line saying why.
int checkWhere(ProbeOptions* o) {
  if (!o->url.empty()) {
    const std::string problem = rtpts::parseNetworkUrl(o->url, &o->where, true);
    if (!problem.empty()) {
      std::fprintf(stderr, "rtpts-probe: %s: %s\n", o->url.c_str(), problem.c_str());
      return 1;
    }
    if (o->tcp) {
      std::fprintf(stderr, "rtpts-probe: --tcp takes --port, not a URL\n");
      return 1;
    }
    o->port = o->where.port;
  }
  if (!o->iface.empty() && !o->where.multicast) {
    std::fprintf(stderr, "rtpts-probe: --iface names the interface to join a group on\n");
    return 1;
  }
  if (!o->format.empty() && o->format != "rtp" && o->format != "raw" && o->format != "auto") {
    std::fprintf(stderr, "rtpts-probe: unknown format '%s'\n", o->format.c_str());
    return 1;
  }
  return 0;
}

// 0: parsed; 1: bad usage; 2: help shown.
int parseOptions(int argc, char** argv, ProbeOptions* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    double value = 0;
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 2;
    } else if (arg == "--tcp") {
      o->tcp = true;
    } else if (arg == "--quiet") {
      o->quiet = true;
    } else if (arg == "--verbose") {
      o->verbose = true;
    } else if ((arg == "--iface" || arg == "--format") && hasValue) {
      (arg == "--iface" ? o->iface : o->format) = argv[++i];
    } else if (arg == "--payload-type" && hasValue && parseNumber(argv[i + 1], &value) &&
               value <= 127 && value == static_cast<int>(value)) {
      ++i;
      o->payloadType = static_cast<unsigned int>(value);
    } else if (rtpts::looksLikeUrl(arg) && o->url.empty()) {
      o->url = arg;
    } else if (arg == "--framing" && hasValue) {
      const std::string framing = argv[++i];
      if (framing == "rfc4571") {
        o->framing = android::RTP_TCP_FRAMING_RFC4571;
      } else if (framing != "none") {
        std::fprintf(stderr, "rtpts-probe: unknown framing '%s'\n", framing.c_str());
        return 1;
      }
    } else if ((arg == "--port" || arg == "--duration" || arg == "--idle" || arg == "--rcvbuf") &&
               hasValue && parseNumber(argv[i + 1], &value)) {
      ++i;
      if (arg == "--port") {
        if (value > 65535) return 1;
        o->port = static_cast<long>(value);
      } else if (arg == "--duration") {
        o->duration = value;
      } else if (arg == "--idle") {
        o->idle = value;
      } else {
        o->receiveBuffer = static_cast<int>(std::min(value, 1.0 * (1 << 30)));
      }
    } else {
      std::fprintf(stderr, "rtpts-probe: bad argument '%s'\n", arg.c_str());
      return 1;
    }
  }
  if (o->framing != android::RTP_TCP_FRAMING_NONE && !o->tcp) {
    std::fprintf(stderr, "rtpts-probe: --framing needs --tcp\n");
    return 1;
  }
  return checkWhere(o);
}

// The stream port seen through libavformat's callbacks. The port's Read reads at its current
// offset without moving it and refuses any request that reaches past the received bytes, so
// each read asks for at most what has arrived and then moves the offset itself.
class PortInput {
 public:
  PortInput(RTPStreamPort* port, const ProbeOptions& options)
      : port_(port), options_(options), start_(Clock::now()), lastGrowth_(start_) {}

  static int readPacket(void* opaque, uint8_t* buffer, int size) {
    return static_cast<PortInput*>(opaque)->read(buffer, size);
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    return static_cast<PortInput*>(opaque)->seekTo(offset, whence);
  }

  long long position() const { return position_; }
  long long skippedBytes() const { return skipped_; }

 private:
  // Nothing to read yet: short sleeps, each pass re-checking the ways the wait ends.
  static constexpr std::chrono::milliseconds kWaitStep{5};

  bool shouldEnd(Clock::time_point now) const {
    if (interrupted.load()) return true;
    if (options_.duration > 0 &&
        now - start_ >= std::chrono::duration<double>(options_.duration)) {
      return true;
    }
    return options_.idle > 0 && available_ > 0 &&
           now - lastGrowth_ >= std::chrono::duration<double>(options_.idle);
  }

  int read(uint8_t* buffer, int size) {
    if (size <= 0) return 0;
    for (;;) {
      const Clock::time_point now = Clock::now();
      long long available = 0;
      const bool live = port_->GetNumBytesAvailable(&available) == 0;
      if (available > available_) {
        available_ = available;
        lastGrowth_ = now;
      }
      if (available > position_) {
        const int want = static_cast<int>(std::min<long long>(size, available - position_));
        long long at = 0;
        int got = 0;
        port_->Seek(position_, SEEK_SET, &at);
        port_->Read(buffer, want, &got);
        if (got > 0) {
          port_->Seek(got, SEEK_CUR, &position_);
          return got;
        }
        // Everything asked for has arrived, so an empty read means the ring has moved past
        // us: go on from the oldest byte it still holds, as a live receiver must.
        android::RTPStatistics stats{};
        port_->GetStatistics(&stats);
        if (stats.headOffset > position_) {
          skipped_ += stats.headOffset - position_;
          std::fprintf(stderr, "rtpts-probe: fell behind, skipped to offset %lld\n",
                       static_cast<long long>(stats.headOffset));
          position_ = stats.headOffset;
          continue;
        }
      }
      // A stopped receiver serves no more reads, even of bytes it still holds.
      if (!live) return AVERROR_EOF;
      if (shouldEnd(now)) return AVERROR_EOF;
      std::this_thread::sleep_for(kWaitStep);
    }
  }

  int64_t seekTo(int64_t offset, int whence) {
    if (whence & AVSEEK_SIZE) {
      // A live stream has no end: the size is what has arrived so far.
      long long available = 0;
      return port_->GetNumBytesAvailable(&available) == 0 ? available : AVERROR(EIO);
    }
    whence &= ~AVSEEK_FORCE;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
    long long target = 0;
    port_->Seek(position_, SEEK_SET, &target);
    port_->Seek(offset, whence, &target);
    if (target < 0) {
      port_->Seek(position_, SEEK_SET, &target);
      return AVERROR(EINVAL);
    }
    position_ = target;
    return target;
  }

  RTPStreamPort* port_;
  const ProbeOptions& options_;
  const Clock::time_point start_;
  Clock::time_point lastGrowth_;
  long long available_ = 0;
  long long position_ = 0;
  long long skipped_ = 0;
};

// av_err2str is a C compound literal, which C++ does not have.
std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

void printStream(const AVStream* st) {
  const AVCodecParameters* par = st->codecpar;
  const char* type = av_get_media_type_string(par->codec_type);
  std::printf("stream %d pid=0x%x type=%s codec=%s", st->index, static_cast<unsigned>(st->id),
              type != nullptr ? type : "unknown", avcodec_get_name(par->codec_id));
  if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->width > 0) {
    std::printf(" %dx%d", par->width, par->height);
  } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0) {
    std::printf(" %d Hz %d ch", par->sample_rate, par->ch_layout.nb_channels);
  }
  std::printf("\n");
}

void printCounts(const char* label, double seconds, long long bytes,
                 const std::vector<long long>& counts) {
  std::printf("%s t=%.1fs bytes=%lld", label, seconds, bytes);
  for (size_t i = 0; i < counts.size(); ++i) std::printf(" %zu=%lld", i, counts[i]);
  std::printf("\n");
  std::fflush(stdout);
}

int probe(RTPStreamPort* port, const ProbeOptions& options) {
  constexpr int kAvioBufferSize = 64 * 1024;
  PortInput input(port, options);
  auto* buffer = static_cast<unsigned char*>(av_malloc(kAvioBufferSize));
  AVIOContext* avio = buffer != nullptr
                          ? avio_alloc_context(buffer, kAvioBufferSize, 0, &input,
                                               &PortInput::readPacket, nullptr, &PortInput::seek)
                          : nullptr;
  AVFormatContext* format = avio != nullptr ? avformat_alloc_context() : nullptr;
  if (format == nullptr) {
    std::fprintf(stderr, "rtpts-probe: out of memory\n");
    if (avio != nullptr) av_freep(&avio->buffer);
    avio_context_free(&avio);
    if (avio == nullptr) av_free(buffer);
    return 1;
  }
  // Not seekable for libavformat: it must not look for an end to estimate the duration.
  // Short seeks back within what the ring holds still go through the seek callback.
  avio->seekable = 0;
  format->pb = avio;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* demuxerOptions = nullptr;
  av_dict_set(&demuxerOptions, "analyzeduration", "1000000", 0);

  const Clock::time_point start = Clock::now();
  int rc = avformat_open_input(&format, "", av_find_input_format("mpegts"), &demuxerOptions);
  av_dict_free(&demuxerOptions);
  if (rc < 0) {
    std::fprintf(stderr, "rtpts-probe: no MPEG-TS stream: %s\n", errorText(rc).c_str());
    av_freep(&avio->buffer);
    avio_context_free(&avio);
    return 1;
  }
  rc = avformat_find_stream_info(format, nullptr);
  if (rc < 0) std::fprintf(stderr, "rtpts-probe: stream info incomplete: %s\n", errorText(rc).c_str());

  for (unsigned p = 0; p < format->nb_programs; ++p) {
    const AVProgram* program = format->programs[p];
    std::printf("program %d pmt_pid=0x%x streams=", program->id,
                static_cast<unsigned>(program->pmt_pid));
    for (unsigned s = 0; s < program->nb_stream_indexes; ++s) {
      std::printf("%s%u", s ? "," : "", program->stream_index[s]);
    }
    std::printf("\n");
  }
  for (unsigned s = 0; s < format->nb_streams; ++s) printStream(format->streams[s]);
  std::fflush(stdout);

  std::vector<long long> counts(format->nb_streams, 0);
  AVPacket* packet = av_packet_alloc();
  Clock::time_point nextReport = Clock::now() + std::chrono::seconds(1);
  while (packet != nullptr && (rc = av_read_frame(format, packet)) >= 0) {
    const size_t index = static_cast<size_t>(packet->stream_index);
    if (index >= counts.size()) {
      // A stream announced after the start (a new PMT entry).
      for (size_t s = counts.size(); s <= index && s < format->nb_streams; ++s) {
        printStream(format->streams[s]);
      }
      counts.resize(index + 1, 0);
    }
    ++counts[index];
    av_packet_unref(packet);
    const Clock::time_point now = Clock::now();
    if (now >= nextReport) {
      printCounts("packets", std::chrono::duration<double>(now - start).count(), input.position(),
                  counts);
      nextReport = now + std::chrono::seconds(1);
    }
  }
  if (rc < 0 && rc != AVERROR_EOF) {
    std::fprintf(stderr, "rtpts-probe: demuxing ended: %s\n", errorText(rc).c_str());
  }
  printCounts("total", std::chrono::duration<double>(Clock::now() - start).count(),
              input.position(), counts);
  if (input.skippedBytes() > 0) {
    std::printf("skipped bytes=%lld\n", input.skippedBytes());
  }

  av_packet_free(&packet);
  avformat_close_input(&format);
  av_freep(&avio->buffer);
  avio_context_free(&avio);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ProbeOptions options;
  switch (parseOptions(argc, argv, &options)) {
    case 0:
      break;
    case 2:
      return 0;
    default:
      usage(stderr);
      return 2;
  }
  // The library's default is its warnings and errors; --verbose adds its traces.
  if (options.quiet) MM_PRIO_ERROR = 0;
  if (options.verbose)
    MM_PRIO_TRACE = 1;
  av_log_set_level(options.quiet ? AV_LOG_ERROR : AV_LOG_WARNING);

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  RTPStreamPortOptions portOptions;
  portOptions.tcp = options.tcp;
  portOptions.tcpFraming = options.framing;
  portOptions.receiveBufferSize = options.receiveBuffer;
  portOptions.payloadType = options.payloadType;
  if (!options.url.empty()) {
    portOptions.network = rtpts::receiverNetwork(options.where, options.iface);
    portOptions.framing = framingNamed(
        options.format.empty() ? (options.where.rawTs ? "raw" : "rtp") : options.format);
  } else {
    portOptions.framing = framingNamed(options.format);
  }
  RTPStreamPort port(options.port, portOptions);
  if (port.Start() != 0) {
    // The library's warning before this line says which bind or join failed.
    if (!options.url.empty()) {
      std::fprintf(stderr, "rtpts-probe: cannot receive on %s\n", options.url.c_str());
    } else {
      std::fprintf(stderr, "rtpts-probe: cannot receive on %s port %ld\n",
                   options.tcp ? "tcp" : "udp", options.port);
    }
    return 1;
  }
  std::fprintf(stderr, "rtpts-probe: listening on %s port %d\n", options.tcp ? "tcp" : "udp",
               port.GetLocalPort());
  return probe(&port, options);
}
