// The audio units of the emulated platform: AI devices that capture from the world file's
// sources in real time, AO devices that play into WAV files in real time, AENC channels that
// encode with a registered codec in the sender's thread, ADEC channels that decode with a
// registered codec on their own "hi_Adec_Dec" thread, and the codec registration tables.
// Frames go between bound units (AI to AO or AENC, ADEC to AO) as video frames do.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "emu/emu.h"
#include "emu/mpp/mpp_emu.h"
#include "emu/mpp/mpp_emu_ctl.h"
#include "emu/world/world.h"

namespace mppemu {
namespace {

bool in(int32_t v, int32_t n) { return v >= 0 && v < n; }

// ---- frames ----

struct AudioFrame {
  uint32_t soundmode = 1;     // 0 mono, 1 stereo
  std::vector<int16_t> left;  // points samples each
  std::vector<int16_t> right;
  uint64_t pts = 0;  // capture time, microseconds of CLOCK_MONOTONIC
  uint32_t seq = 0;
};
using AudioFramePtr = std::shared_ptr<const AudioFrame>;

// A unit that takes audio frames from its binding (an AO channel, an AENC channel).
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Called outside the core lock; may wait up to wait_ms for room.
  virtual void push_audio(const AudioFramePtr& f, int wait_ms) = 0;
};

// A descriptor that selects readable exactly while its owner says something waits.
class Readiness {
 public:
  Readiness() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Readiness() {
    if (fd_ >= 0) ::close(fd_);
  }
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;
  int fd() const { return fd_; }
  void set(bool ready) {  // under the owner's lock
    if (ready == ready_ || fd_ < 0) return;
    ready_ = ready;
    uint64_t v = 1;
    if (ready) {
      ssize_t n = ::write(fd_, &v, sizeof v);
      (void)n;
    } else {
      ssize_t n = ::read(fd_, &v, sizeof v);
      (void)n;
    }
  }

 private:
  int fd_;
  bool ready_ = false;
};

// Waits on cv with the platform's timeout convention: -1 for ever, 0 not at all, else ms.
template <class Pred>
bool wait_for_ms(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, int32_t timeout_ms,
                 Pred pred) {
  if (timeout_ms < 0) {
    cv.wait(lk, pred);
    return true;
  }
  return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), pred);
}

bool rate_ok(uint32_t r) {
  for (uint32_t v : {8000u, 11025u, 12000u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u})
    if (r == v) return true;
  return false;
}

int32_t check_aio_attr(int32_t mod, const AIO_ATTR_S& a) {
  if (!rate_ok(a.sample_rate) || a.enBitwidth != 1 || a.enSoundmode > 1 || a.work_mode > 5 ||
      a.u32PtNumPerFrm < 80 || a.u32PtNumPerFrm > 2048 || a.frame_count < 2 || a.frame_count > 50 ||
      a.chn_count < 1 || a.chn_count > static_cast<uint32_t>(MPP_AUDIO_CHN_COUNT))
    return err(mod, MPP_REASON_BAD_ATTR);
  return 0;
}

// ---- the world's sources ----

// One audio input's source: a tone, silence, or a WAV file played in a loop. A tone may
// wait for a moment: "tone:HZ@US" is silent for every point captured before US (microseconds
// of CLOCK_MONOTONIC, the clock of the frames' time stamps) and the tone from the first point
// at or after it, starting at phase 0. A benchmark sets US a little ahead and reads when the
// sound comes out (the outputs' onset figures in the stats file). "pulse:HZ" sounds the tone
// in the first half of every whole second of that clock, from phase 0 at the second, and is
// silent in the other half: a mark at known capture times, to hold the sound against the
// picture's time code.
class Source {
 public:
  // Fills n points of the source (both channels) at rate; spec is the world's value. The
  // points are numbers first .. first + n - 1 of a capture that started at start_us: point k
  // is captured at start_us + k / rate exactly.
  void fill(const std::string& spec, uint32_t rate, size_t n, int16_t* l, int16_t* r, uint64_t start_us,
            uint64_t first) {
    if (spec != spec_) take(spec);
    if (kind_ == Kind::pulse) {
      for (size_t i = 0; i < n; ++i) {
        // Point k's capture time in microseconds, and where it lies in its second (exactly,
        // in units of 1/rate µs).
        const uint64_t num = start_us * rate + (first + i) * 1000000u;  // µs x rate
        const uint64_t in_second = num % (uint64_t{1000000} * rate);
        if (in_second >= uint64_t{500000} * rate) {
          l[i] = r[i] = 0;
          continue;
        }
        const double t = static_cast<double>(in_second) / (1e6 * rate);  // seconds into the pulse
        l[i] = r[i] = static_cast<int16_t>(std::lround(12000.0 * std::sin(2.0 * M_PI * tone_hz_ * t)));
      }
      return;
    }
    if (kind_ == Kind::tone && tone_hz_ > 0) {
      // Points before the tone's moment are silent (the phase stays at 0): point k sounds
      // when k / rate >= onset - start, in whole numbers.
      const uint64_t wait_num = onset_us_ > start_us ? (onset_us_ - start_us) * rate : 0;
      for (size_t i = 0; i < n; ++i) {
        if ((first + i) * 1000000u < wait_num) {
          l[i] = r[i] = 0;
          continue;
        }
        const double v = 12000.0 * std::sin(2.0 * M_PI * tone_hz_ * static_cast<double>(phase_) / rate);
        phase_ = (phase_ + 1) % (static_cast<uint64_t>(rate) * 1000);  // whole periods of any tone
        l[i] = r[i] = static_cast<int16_t>(std::lround(v));
      }
      return;
    }
    if (kind_ == Kind::wav && !wav_l_.empty()) {
      for (size_t i = 0; i < n; ++i) {
        l[i] = wav_l_[wav_pos_];
        r[i] = wav_r_[wav_pos_];
        wav_pos_ = (wav_pos_ + 1) % wav_l_.size();
      }
      return;
    }
    std::fill(l, l + n, 0);
    std::fill(r, r + n, 0);
  }

 private:
  enum class Kind { silence, tone, pulse, wav };
  void take(const std::string& spec) {
    spec_ = spec;
    kind_ = Kind::silence;
    phase_ = 0;
    onset_us_ = 0;
    if (spec.rfind("tone:", 0) == 0) {
      tone_hz_ = std::atof(spec.c_str() + 5);
      if (tone_hz_ > 0 && tone_hz_ < 24000) kind_ = Kind::tone;
      const size_t at = spec.find('@');
      if (at != std::string::npos) {
        char* end = nullptr;
        const unsigned long long us = std::strtoull(spec.c_str() + at + 1, &end, 10);
        if (end != spec.c_str() + at + 1 && *end == '\0') {
          onset_us_ = us;
        } else {
          kind_ = Kind::silence;  // a moment that is no number: no tone at all
        }
      }
    } else if (spec.rfind("pulse:", 0) == 0) {
      tone_hz_ = std::atof(spec.c_str() + 6);
      if (tone_hz_ > 0 && tone_hz_ < 24000) kind_ = Kind::pulse;
    } else if (spec.rfind("wav:", 0) == 0) {
      load_wav(spec.substr(4));
      if (!wav_l_.empty()) kind_ = Kind::wav;
    }
  }
  // 16-bit PCM WAV, one or two channels (more: the first two); anything else stays silent.
  void load_wav(const std::string& path) {
    wav_l_.clear();
    wav_r_.clear();
    wav_pos_ = 0;
    std::string data;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && data.size() < (64u << 20);)
      data.append(buf, static_cast<size_t>(n));
    ::close(fd);
    auto u16 = [&](size_t o) { return static_cast<uint32_t>(static_cast<uint8_t>(data[o]) | (static_cast<uint8_t>(data[o + 1]) << 8)); };
    auto u32 = [&](size_t o) { return u16(o) | (u16(o + 2) << 16); };
    if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0) return;
    uint32_t chans = 0, bits = 0;
    for (size_t o = 12; o + 8 <= data.size();) {
      const uint32_t len = u32(o + 4);
      const size_t body = o + 8;
      if (len > data.size() - body) break;
      if (data.compare(o, 4, "fmt ") == 0 && len >= 16) {
        chans = u16(body + 2);
        bits = u16(body + 14);
      } else if (data.compare(o, 4, "data") == 0 && bits == 16 && chans >= 1) {
        const size_t frames = len / (2u * chans);
        wav_l_.resize(frames);
        wav_r_.resize(frames);
        for (size_t i = 0; i < frames; ++i) {
          const size_t p = body + i * 2u * chans;
          wav_l_[i] = static_cast<int16_t>(u16(p));
          wav_r_[i] = static_cast<int16_t>(chans > 1 ? u16(p + 2) : u16(p));
        }
        return;
      }
      o = body + len + (len & 1u);
    }
  }

  std::string spec_ = "\x01";  // never a world value: the first fill takes the spec
  Kind kind_ = Kind::silence;
  double tone_hz_ = 0;
  uint64_t phase_ = 0;
  uint64_t onset_us_ = 0;  // 0: the tone from the first point
  std::vector<int16_t> wav_l_, wav_r_;
  size_t wav_pos_ = 0;
};

// ---- AI ----

struct AiChn {
  bool enabled = false;
  bool resample = false;
  bool vqe = false;
  uint32_t depth = 0;  // frames kept for the program (AiChnParam)
  std::mutex m;
  std::condition_variable cv;
  std::deque<AudioFramePtr> queue;
  std::deque<AudioFramePtr> held;  // given out, not yet released
  Readiness ready;
  uint64_t generation = 0;  // grows at every disable, so waiters leave
};

struct AiDev {
  bool attr_set = false;
  bool enabled = false;
  AIO_ATTR_S attr{};
  std::array<std::unique_ptr<AiChn>, MPP_AUDIO_CHN_COUNT> chn;
  std::thread thread;
  std::shared_ptr<StopFlag> stop;
  AiDev() {
    for (auto& c : chn) c = std::make_unique<AiChn>();
  }
};

// ---- AO ----

constexpr uint64_t kDefaultWavCap = 32u << 20;

struct AoChn {
  bool enabled = false;
  bool resample = false;
  std::mutex m;
  std::condition_variable cv;
  std::deque<AudioFramePtr> queue;
  size_t bound = 30;  // frames queued at most
  uint64_t generation = 0;
};

struct AoDev {
  bool attr_set = false;
  bool enabled = false;
  AIO_ATTR_S attr{};
  std::array<std::shared_ptr<AoChn>, MPP_AUDIO_CHN_COUNT> chn;
  std::atomic<int32_t> volume_db{0};
  std::atomic<bool> mute{false};
  // Sound that starts after a quiet stretch (see OnsetWatch): when the latest such start
  // came out (CLOCK_MONOTONIC microseconds, -1 none yet) and how many there were. Kept
  // across disables, for the stats file; cleared by the platform's reset.
  std::atomic<int64_t> onset_us{-1};
  std::atomic<uint64_t> onsets{0};
  // Periods in which the device had nothing to play although it had played before: each
  // leaves a gap in the sound and puts what comes next a period later for good (the output
  // plays one frame a period), so they explain a latency that grows.
  std::atomic<uint64_t> gaps{0};
  std::thread thread;
  std::shared_ptr<StopFlag> stop;
  AoDev() {
    for (auto& c : chn) c = std::make_shared<AoChn>();
  }
};

class AoSink : public AudioSink {
 public:
  explicit AoSink(std::shared_ptr<AoChn> c) : c_(std::move(c)) {}
  void push_audio(const AudioFramePtr& f, int wait_ms) override {
    std::unique_lock<std::mutex> lk(c_->m);
    const uint64_t gen = c_->generation;
    if (!wait_for_ms(c_->cv, lk, wait_ms, [&] { return c_->queue.size() < c_->bound || c_->generation != gen; }) ||
        c_->generation != gen) {
      ++g_dropped;
      return;
    }
    c_->queue.push_back(f);
  }

 private:
  std::shared_ptr<AoChn> c_;
};

// ---- AENC, ADEC ----

struct AencChn {
  int32_t payload = 0;
  AencCodecRegistration codec{};
  void* inst = nullptr;
  uint32_t buf_frames = 0;
  std::mutex m;  // one encode at a time; the stream queue
  std::condition_variable cv;
  struct Encoded {
    std::vector<uint8_t> bytes;
    uint64_t pts;  // the frame's
  };
  std::deque<Encoded> streams;
  std::deque<Encoded> held;
  uint32_t seq = 0;
  Readiness ready;
  int32_t encode(const AUDIO_FRAME_S& f);  // under m
};

class AencSink : public AudioSink {
 public:
  explicit AencSink(std::shared_ptr<AencChn> c) : c_(std::move(c)) {}
  void push_audio(const AudioFramePtr& f, int) override {
    AUDIO_FRAME_S fr{};
    fr.enBitwidth = 1;
    fr.enSoundmode = f->soundmode;
    fr.pVirAddr[0] = const_cast<int16_t*>(f->left.data());
    fr.pVirAddr[1] = const_cast<int16_t*>(f->right.data());
    fr.pts = f->pts;
    fr.seq = f->seq;
    fr.u32Len = static_cast<uint32_t>(f->left.size() * 2);
    std::lock_guard<std::mutex> g(c_->m);
    c_->encode(fr);
  }

 private:
  std::shared_ptr<AencChn> c_;
};

constexpr size_t kAdecMaxFrameBytes = 1536;

struct AdecChn {
  int32_t payload = 0;
  AdecCodecRegistration codec{};
  void* inst = nullptr;  // used by the decoding thread alone once it runs
  size_t cap_bytes = 0;
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint8_t> buf;  // stream bytes waiting to be decoded
  bool reset = false;        // the decoder is to be reset before the next bytes
  bool stop = false;
  bool busy = false;  // the thread decodes bytes taken out of buf
  std::thread thread;
  uint32_t seq = 0;
};

struct AudioState {
  std::array<AiDev, MPP_AI_DEV_COUNT> ai;
  std::array<AoDev, MPP_AO_DEV_COUNT> ao;
  std::array<std::shared_ptr<AencChn>, MPP_AENC_CHN_COUNT> aenc;
  std::array<std::shared_ptr<AdecChn>, MPP_ADEC_CHN_COUNT> adec;
  std::map<ChnKey, std::shared_ptr<AudioSink>> sinks;
  std::vector<AencCodecRegistration> aenc_codecs;
  std::vector<AdecCodecRegistration> adec_codecs;
  uint64_t wav_cap = kDefaultWavCap;
};

AudioState& st() {
  static auto* s = new AudioState;
  return *s;
}

// Hands a frame from src to every bound audio unit that takes frames now.
void audio_route(const ChnKey& src, const AudioFramePtr& f, int wait_ms) {
  std::vector<std::shared_ptr<AudioSink>> to;
  {
    Guard g(core_lock());
    for (const ChnKey& d : bound_dests_locked(src)) {
      auto it = st().sinks.find(d);
      if (it != st().sinks.end()) to.push_back(it->second);
    }
  }
  for (auto& s : to) s->push_audio(f, wait_ms);
}

int32_t AencChn::encode(const AUDIO_FRAME_S& f) {
  std::vector<uint8_t> out(std::max<uint32_t>(codec.max_frame_len, 64));
  uint32_t len = 0;
  const int32_t r = codec.encode_frame(inst, &f, out.data(), &len);
  if (static_cast<uint32_t>(r) == MPP_AENC_NO_OUTPUT) return 0;
  if (r != 0) return r;
  if (len == 0) return 0;
  if (len > out.size()) return err(MPP_MOD_AENC, MPP_REASON_BAD_ATTR);  // the codec overran its room
  out.resize(len);
  if (streams.size() >= buf_frames) {
    ++g_dropped;
    return err(MPP_MOD_AENC, MPP_REASON_FULL);
  }
  streams.push_back({std::move(out), f.pts});
  ready.set(true);
  cv.notify_all();
  return 0;
}

// ---- AI capture thread ----

void ai_run(int dev, AIO_ATTR_S attr, std::shared_ptr<StopFlag> stop) {
  name_thread(dev == 0 ? "hi_AI_Dev0" : "hi_AI_Dev1");
  const uint32_t points = attr.u32PtNumPerFrm;
  const uint64_t period_num = static_cast<uint64_t>(points) * 1000000u;  // us * rate
  Source source;
  const uint64_t start = now_us();
  uint64_t n = 0;
  std::vector<int16_t> l(points), r(points);
  for (;;) {
    const uint64_t due = start + (n + 1) * period_num / attr.sample_rate;  // the frame's end
    if (stop->sleep_until_us(due)) return;
    const uint64_t now = now_us();
    if (now > due + 500000) {  // far behind (a stopped process): start the clock again
      n = (now - start) * attr.sample_rate / period_num;
      continue;
    }
    const EmuWorld w = emu_world();
    std::string spec = dev == 0 ? w.audio_hdmi_in : w.audio_mic_in;
    if (dev == 0 && !w.input_present) spec = "silence";
    const uint64_t pts = start + n * period_num / attr.sample_rate;
    source.fill(spec, attr.sample_rate, points, l.data(), r.data(), start, n * points);
    auto f = std::make_shared<AudioFrame>();
    f->soundmode = attr.enSoundmode;
    f->left = l;
    f->right = attr.enSoundmode == 1 ? r : l;
    f->pts = pts;
    f->seq = static_cast<uint32_t>(n);
    ++n;
    std::vector<std::pair<AiChn*, int>> chns;
    {
      Guard g(core_lock());
      AiDev& d = st().ai[dev];
      for (int c = 0; c < MPP_AUDIO_CHN_COUNT; ++c)
        if (d.chn[c]->enabled) chns.push_back({d.chn[c].get(), c});
    }
    for (auto [c, idx] : chns) {
      {
        std::lock_guard<std::mutex> g(c->m);
        if (c->depth > 0) {
          if (c->queue.size() >= c->depth) {
            c->queue.pop_front();  // the oldest goes: the program hears what is new
            ++g_dropped;
          }
          c->queue.push_back(f);
          c->ready.set(true);
          c->cv.notify_all();
        }
      }
      audio_route({MPP_MOD_AI, dev, idx}, f, 0);
    }
  }
}

// ---- AO playing thread and its WAV file ----

class WavFile {
 public:
  WavFile(std::string path, uint32_t rate, uint64_t cap) : path_(std::move(path)), rate_(rate), cap_(cap) {
    start();
  }
  ~WavFile() {
    update_header();
    if (fd_ >= 0) ::close(fd_);
  }
  void write(const int16_t* interleaved, size_t samples) {
    if (fd_ < 0) return;
    const size_t bytes = samples * 2;
    if (data_ + bytes > cap_) {  // full: the file starts afresh with what comes now
      ::close(fd_);
      start();
      if (fd_ < 0) return;
    }
    ssize_t w = ::pwrite(fd_, interleaved, bytes, static_cast<off_t>(44 + data_));
    if (w > 0) data_ += static_cast<uint64_t>(w);
  }
  // Brings the header's sizes up to what was written.
  void update_header() {
    if (fd_ < 0) return;
    uint8_t h[44];
    auto put16 = [&](int o, uint32_t v) { h[o] = v & 0xFF; h[o + 1] = (v >> 8) & 0xFF; };
    auto put32 = [&](int o, uint32_t v) { put16(o, v & 0xFFFF); put16(o + 2, v >> 16); };
    std::memcpy(h, "RIFF", 4);
    put32(4, static_cast<uint32_t>(36 + data_));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 2);
    put32(24, rate_);
    put32(28, rate_ * 4);
    put16(32, 4);
    put16(34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(40, static_cast<uint32_t>(data_));
    ssize_t w = ::pwrite(fd_, h, sizeof h, 0);
    (void)w;
  }

 private:
  void start() {
    emu_make_parents(path_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    data_ = 0;
    update_header();
  }
  std::string path_;
  uint32_t rate_;
  uint64_t cap_;
  int fd_ = -1;
  uint64_t data_ = 0;
};

// Finds where sound starts in what an output plays: the first point whose level (the larger
// of its two channels) reaches kLevel after at least a tenth of a second of points below it,
// periods the output had nothing to play counting as quiet. A tone's own zero crossings are
// far shorter than that; a stretch that starts loud is no onset.
class OnsetWatch {
 public:
  static constexpr int kLevel = 1000;  // about -30 dB of full scale
  explicit OnsetWatch(uint32_t rate) : quiet_needed_(rate / 10) {}
  // Interleaved stereo points; the index of the first onset among them, or -1.
  long scan(const int16_t* lr, size_t points) {
    long found = -1;
    for (size_t i = 0; i < points; ++i) {
      const int level = std::max(std::abs(static_cast<int>(lr[2 * i])), std::abs(static_cast<int>(lr[2 * i + 1])));
      if (level < kLevel) {
        ++quiet_;
        continue;
      }
      if (quiet_ >= quiet_needed_ && found < 0) found = static_cast<long>(i);
      quiet_ = 0;
    }
    return found;
  }
  void nothing_played(size_t points) { quiet_ += points; }

 private:
  uint64_t quiet_needed_;
  uint64_t quiet_ = 0;  // points below the level since the last loud one
};

// Whether an output's stall ("US:MS" of the world) holds at now_us.
bool stalled(const std::string& spec, uint64_t now_us) {
  if (spec.empty()) return false;
  char* end = nullptr;
  const unsigned long long from = std::strtoull(spec.c_str(), &end, 10);
  if (end == spec.c_str() || *end != ':') return false;
  const char* ms_text = end + 1;
  const unsigned long long ms = std::strtoull(ms_text, &end, 10);
  if (end == ms_text || *end != '\0') return false;
  return now_us >= from && now_us < from + ms * 1000u;
}

void ao_run(int dev, AIO_ATTR_S attr, std::shared_ptr<StopFlag> stop) {
  name_thread(dev == 0 ? "hi_AO_Dev0" : "hi_AO_Dev1");
  uint64_t cap;
  {
    Guard g(core_lock());
    cap = st().wav_cap;
  }
  WavFile wav(emu_root() + "/emu/ao" + std::to_string(dev) + ".wav", attr.sample_rate, cap);
  const uint64_t period_num = static_cast<uint64_t>(attr.u32PtNumPerFrm) * 1000000u;
  uint64_t start = now_us(), n = 0, last_header = start;
  std::vector<int32_t> mix;
  std::vector<int16_t> out;
  OnsetWatch onset(attr.sample_rate);
  bool played_any = false;
  for (;;) {
    const uint64_t due = start + (n + 1) * period_num / attr.sample_rate;
    if (stop->sleep_until_us(due)) break;
    ++n;
    if (const uint64_t woke = now_us(); woke > due + 500000) {
      // Far behind (a stopped process): the periods missed played nothing, and the clock
      // starts again from now.
      if (played_any) st().ao[dev].gaps += (woke - due) * attr.sample_rate / period_num;
      start = woke;
      n = 0;
    }
    if (stalled(emu_world().audio_ao_stall[dev], now_us())) {
      // A stopped clock: nothing is played and nothing is taken from the queues.
      onset.nothing_played(attr.u32PtNumPerFrm);
      continue;
    }
    std::vector<std::shared_ptr<AoChn>> chns;
    {
      Guard g(core_lock());
      for (auto& c : st().ao[dev].chn)
        if (c->enabled) chns.push_back(c);
    }
    // One frame of every channel that has one, mixed.
    size_t points = 0;
    mix.clear();
    for (auto& c : chns) {
      AudioFramePtr f;
      {
        std::lock_guard<std::mutex> g(c->m);
        if (c->queue.empty()) continue;
        f = c->queue.front();
        c->queue.pop_front();
        c->cv.notify_all();
      }
      points = std::max(points, f->left.size());
      mix.resize(points * 2, 0);
      for (size_t i = 0; i < f->left.size(); ++i) {
        mix[2 * i] += f->left[i];
        mix[2 * i + 1] += i < f->right.size() ? f->right[i] : f->left[i];
      }
    }
    if (points > 0) {
      const double gain = st().ao[dev].mute ? 0.0 : std::pow(10.0, st().ao[dev].volume_db / 20.0);
      out.resize(mix.size());
      for (size_t i = 0; i < mix.size(); ++i)
        out[i] = static_cast<int16_t>(std::clamp<long>(std::lround(mix[i] * gain), -32768, 32767));
      // The frame comes out from now on, point i at now + i / rate.
      const uint64_t played = now_us();
      wav.write(out.data(), out.size());
      const long at = onset.scan(out.data(), points);
      if (at >= 0) {
        AoDev& d = st().ao[dev];
        d.onset_us = static_cast<int64_t>(played + static_cast<uint64_t>(at) * 1000000u / attr.sample_rate);
        ++d.onsets;
      }
      played_any = true;
    } else {
      onset.nothing_played(attr.u32PtNumPerFrm);
      if (played_any) ++st().ao[dev].gaps;
    }
    const uint64_t now = now_us();
    if (now - last_header >= 250000) {
      wav.update_header();
      last_header = now;
    }
  }
}

// ---- ADEC decoding thread ----

void adec_run(std::shared_ptr<AdecChn> c, int chn) {
  name_thread("hi_Adec_Dec");
  std::vector<uint8_t> work;
  std::vector<uint16_t> pcm(MPP_ADEC_MAX_OUT_SAMPLES);
  for (;;) {
    bool reset = false;
    {
      std::unique_lock<std::mutex> lk(c->m);
      c->busy = false;
      c->cv.notify_all();
      c->cv.wait(lk, [&] { return c->stop || c->reset || !c->buf.empty(); });
      if (c->stop) return;
      reset = c->reset;
      c->reset = false;
      work.swap(c->buf);
      c->buf.clear();
      c->busy = true;
      c->cv.notify_all();  // room for the senders
    }
    if (reset) c->codec.reset_decoder(c->inst);
    uint8_t* p = work.data();
    int32_t left = static_cast<int32_t>(work.size());
    while (left > 0) {
      uint8_t* before = p;
      const int32_t before_left = left;
      uint32_t out_len = 0, chns = 1;
      const int32_t r = c->codec.decode_frame(c->inst, &p, &left, pcm.data(), &out_len, &chns);
      // The decoder may only move forward within what it was given.
      if (p < before || p > before + before_left || left < 0 || left > before_left ||
          static_cast<int32_t>(p - before) != before_left - left)
        break;
      if (r != 0) break;  // a broken stream: what is left of it goes, the next send starts afresh
      if (chns < 1 || chns > 2 || out_len == 0 || out_len % 2 != 0 ||
          static_cast<size_t>(out_len / 2) * chns > pcm.size()) {
        if (left == before_left) break;
        continue;
      }
      auto f = std::make_shared<AudioFrame>();
      const size_t points = out_len / 2;
      f->left.resize(points);
      f->right.resize(points);
      const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
      for (size_t i = 0; i < points; ++i) {
        f->left[i] = s[i * chns];
        f->right[i] = s[i * chns + (chns - 1)];
      }
      f->pts = now_us();
      f->seq = c->seq++;
      audio_route({MPP_MOD_ADEC, 0, chn}, f, 1000);
      if (left == before_left) break;  // no progress
    }
  }
}

// ---- releasing ----

void ai_disable_locked(AiDev& d, std::vector<std::thread>* join) {
  for (auto& c : d.chn) {
    std::lock_guard<std::mutex> g(c->m);
    c->enabled = c->resample = c->vqe = false;
    c->depth = 0;
    c->queue.clear();
    c->held.clear();
    c->ready.set(false);
    ++c->generation;
    c->cv.notify_all();
  }
  d.enabled = false;
  if (d.stop) d.stop->request();
  if (d.thread.joinable()) join->push_back(std::move(d.thread));
  d.stop.reset();
}

void ao_disable_locked(int dev, AoDev& d, std::vector<std::thread>* join) {
  for (int i = 0; i < MPP_AUDIO_CHN_COUNT; ++i) {
    auto& c = d.chn[i];
    std::lock_guard<std::mutex> g(c->m);
    c->enabled = c->resample = false;
    c->queue.clear();
    ++c->generation;
    c->cv.notify_all();
    st().sinks.erase({MPP_MOD_AO, dev, i});
  }
  d.enabled = false;
  if (d.stop) d.stop->request();
  if (d.thread.joinable()) join->push_back(std::move(d.thread));
  d.stop.reset();
}

void join_all(std::vector<std::thread>& t) {
  for (auto& th : t) th.join();
}

// Ends an ADEC channel's thread and closes its decoder (the channel is out of the table).
void adec_end(const std::shared_ptr<AdecChn>& c) {
  {
    std::lock_guard<std::mutex> g(c->m);
    c->stop = true;
    c->cv.notify_all();
  }
  if (c->thread.joinable()) c->thread.join();
  c->codec.close_decoder(c->inst);
}

}  // namespace

int later_live_locked(int32_t mod) {
  AudioState& s = st();
  int n = 0;
  if (mod == MPP_MOD_AI)
    for (auto& d : s.ai) {
      n += d.enabled ? 1 : 0;
      for (auto& c : d.chn) n += c->enabled ? 1 : 0;
    }
  if (mod == MPP_MOD_AO)
    for (auto& d : s.ao) {
      n += d.enabled ? 1 : 0;
      for (auto& c : d.chn) n += c->enabled ? 1 : 0;
    }
  if (mod == MPP_MOD_AENC)
    for (auto& c : s.aenc) n += c ? 1 : 0;
  if (mod == MPP_MOD_ADEC)
    for (auto& c : s.adec) n += c ? 1 : 0;
  return n;
}

void later_release_all() {
  std::vector<std::thread> join;
  std::vector<std::shared_ptr<AencChn>> aenc;
  std::vector<std::shared_ptr<AdecChn>> adec;
  {
    Guard g(core_lock());
    AudioState& s = st();
    for (auto& d : s.ai) {
      ai_disable_locked(d, &join);
      d.attr_set = false;
    }
    for (int i = 0; i < MPP_AO_DEV_COUNT; ++i) {
      ao_disable_locked(i, s.ao[i], &join);
      s.ao[i].attr_set = false;
      s.ao[i].volume_db = 0;
      s.ao[i].mute = false;
      s.ao[i].onset_us = -1;
      s.ao[i].onsets = 0;
      s.ao[i].gaps = 0;
    }
    for (auto& c : s.aenc)
      if (c) aenc.push_back(std::move(c));
    for (auto& c : s.adec)
      if (c) adec.push_back(std::move(c));
    s.sinks.clear();
    s.wav_cap = kDefaultWavCap;
  }
  join_all(join);
  for (auto& c : adec) adec_end(c);
  for (auto& c : aenc) {
    std::lock_guard<std::mutex> g(c->m);
    c->codec.close_encoder(c->inst);
  }
}

std::string audio_stats_lines() {
  std::string text;
  for (int i = 0; i < MPP_AO_DEV_COUNT; ++i) {
    const AoDev& d = st().ao[i];
    // Frames waiting in the device's channels: each plays a period later than it would alone.
    size_t queued = 0;
    for (const auto& c : d.chn) {  // the channel records live as long as the device
      std::lock_guard<std::mutex> g(c->m);
      queued += c->queue.size();
    }
    const std::string ao = "ao" + std::to_string(i);
    text += ao + "_onset_us=" + std::to_string(d.onset_us.load()) + "\n" + ao + "_onsets=" +
            std::to_string(d.onsets.load()) + "\n" + ao + "_gaps=" + std::to_string(d.gaps.load()) + "\n" + ao +
            "_queued=" + std::to_string(queued) + "\n";
  }
  return text;
}

void later_reset_registrations() {
  Guard g(core_lock());
  st().aenc_codecs.clear();
  st().adec_codecs.clear();
}

}  // namespace mppemu

using namespace mppemu;

void mpp_emu_ao_set_wav_cap(uint64_t bytes) {
  Guard g(core_lock());
  st().wav_cap = bytes < 4096 ? 4096 : bytes;
}

// ---- codec registration ----

namespace {
template <class Reg>
int32_t register_codec(int32_t mod, std::vector<Reg>& table, size_t max, int32_t* handle, const Reg* codec,
                       bool callbacks_ok) {
  if (!handle || !codec || !callbacks_ok) return err(mod, MPP_REASON_NO_POINTER);
  Guard g(core_lock());
  for (const Reg& t : table)
    if (t.payload_type == codec->payload_type) return err(mod, MPP_REASON_WRONG_STATE);  // already there
  if (table.size() >= max) return err(mod, MPP_REASON_FULL);
  table.push_back(*codec);
  *handle = static_cast<int32_t>(table.size() - 1);
  return 0;
}
}  // namespace

int32_t mpp_aenc_register_encoder(int32_t* handle, const AencCodecRegistration* codec) {
  MPP_ENTRY();
  return register_codec(MPP_MOD_AENC, st().aenc_codecs, MPP_AENC_CODEC_COUNT, handle, codec,
                        codec && codec->open_encoder && codec->encode_frame && codec->close_encoder);
}

int32_t mpp_adec_register_decoder(int32_t* handle, const AdecCodecRegistration* codec) {
  MPP_ENTRY();
  return register_codec(MPP_MOD_ADEC, st().adec_codecs, MPP_ADEC_CODEC_COUNT, handle, codec,
                        codec && codec->open_decoder && codec->decode_frame && codec->get_frame_info &&
                            codec->close_decoder && codec->reset_decoder);
}

// ---- AI ----

#define AI_DEV_CHECK(dev) \
  if (!in(dev, MPP_AI_DEV_COUNT)) return err(MPP_MOD_AI, MPP_REASON_BAD_DEV)
#define AI_CHN_CHECK(dev, chn) \
  AI_DEV_CHECK(dev);           \
  if (!in(chn, MPP_AUDIO_CHN_COUNT)) return err(MPP_MOD_AI, MPP_REASON_BAD_CHN)

int32_t HI_MPI_AI_SetPubAttr(int32_t dev, const AIO_ATTR_S* attr) {
  MPP_ENTRY();
  AI_DEV_CHECK(dev);
  if (!attr) return err(MPP_MOD_AI, MPP_REASON_NO_POINTER);
  if (int32_t r = check_aio_attr(MPP_MOD_AI, *attr)) return r;
  Guard g(core_lock());
  AiDev& d = st().ai[dev];
  if (d.enabled) return err(MPP_MOD_AI, MPP_REASON_WRONG_STATE);
  d.attr = *attr;
  d.attr_set = true;
  return 0;
}

int32_t HI_MPI_AI_Enable(int32_t dev) {
  MPP_ENTRY();
  AI_DEV_CHECK(dev);
  Guard g(core_lock());
  AiDev& d = st().ai[dev];
  if (!d.attr_set) return err(MPP_MOD_AI, MPP_REASON_UNSET);
  if (d.enabled) return 0;
  d.enabled = true;
  d.stop = std::make_shared<StopFlag>();
  d.thread = std::thread(ai_run, dev, d.attr, d.stop);
  return 0;
}

int32_t HI_MPI_AI_Disable(int32_t dev) {
  MPP_ENTRY();
  AI_DEV_CHECK(dev);
  std::vector<std::thread> join;
  {
    Guard g(core_lock());
    AiDev& d = st().ai[dev];
    if (!d.enabled) return err(MPP_MOD_AI, MPP_REASON_WRONG_STATE);
    ai_disable_locked(d, &join);
  }
  join_all(join);
  return 0;
}

namespace {
// Runs fn on an existing AI channel under the core lock and the channel's own.
int32_t with_ai_chn(int32_t dev, int32_t chn, const std::function<int32_t(AiDev&, AiChn&)>& fn) {
  Guard g(core_lock());
  AiDev& d = st().ai[dev];
  AiChn& c = *d.chn[chn];
  std::lock_guard<std::mutex> cg(c.m);
  return fn(d, c);
}
}  // namespace

int32_t HI_MPI_AI_EnableChn(int32_t dev, int32_t chn) {
  MPP_ENTRY();
  AI_CHN_CHECK(dev, chn);
  return with_ai_chn(dev, chn, [&](AiDev& d, AiChn& c) {
    if (!d.enabled) return err(MPP_MOD_AI, MPP_REASON_WRONG_STATE);
    if (static_cast<uint32_t>(chn) >= d.attr.chn_count) return err(MPP_MOD_AI, MPP_REASON_BAD_CHN);
    c.enabled = true;
    return 0;
  });
}

int32_t HI_MPI_AI_DisableChn(int32_t dev, int32_t chn) {
  MPP_ENTRY();
  AI_CHN_CHECK(dev, chn);
  return with_ai_chn(dev, chn, [&](AiDev&, AiChn& c) {
    if (!c.enabled) return err(MPP_MOD_AI, MPP_REASON_WRONG_STATE);
    c.enabled = c.resample = c.vqe = false;
    c.depth = 0;
    c.queue.clear();
    c.held.clear();
    c.ready.set(false);
    ++c.generation;
    c.cv.notify_all();
    return 0;
  });
}

int32_t HI_MPI_AI_EnableReSmp(int32_t dev, int32_t chn, uint32_t out_rate) {
  MPP_ENTRY();
  AI_CHN_CHECK(dev, chn);
  return with_ai_chn(dev, chn, [&](AiDev&, AiChn& c) {
    if (!c.enabled) return err(MPP_MOD_AI, MPP_REASON_WRONG_STATE);
    if (!rate_ok(out_rate)) return err(MPP_MOD_AI, MPP_REASON_BAD_ATTR);
    c.resample = true;  // frames keep the device's rate: the emulation resamples nothing
    return 0;
  });
}

int32_t HI_MPI_AI_DisableReSmp(int32_t dev, int32_t chn) {
  MPP_ENTRY();
  AI_CHN_CHECK(dev, chn);
  return with_ai_chn(dev, chn, [&](AiDev&, AiChn& c) {
    if (!c.resample) return err(MPP_MOD_AI, MPP_REASON_WRONG_STATE);
    c.resample = false;
    return 0;
  });
}

int32_t HI_MPI_AI_EnableVqe(int32_t dev, int32_t chn) {
  MPP_ENTRY();
  AI_CHN_CHECK(dev, chn);
  // Voice quality needs attributes that this platform has no call for.
  return err(MPP_MOD_AI, MPP_REASON_UNSET);
}

int32_t HI_MPI_AI_DisableVqe(int32_t dev, int32_t chn) {
  MPP_ENTRY();
  AI_CHN_CHECK(dev, chn);
  return with_ai_chn(dev, chn, [&](AiDev&, AiChn& c) {
    if (!c.vqe) return err(MPP_MOD_AI, MPP_REASON_WRONG_STATE);
    c.vqe = false;
    return 0;
  });
}

int32_t HI_MPI_AI_GetChnParam(int32_t dev, int32_t chn, AiChnParam* param) {
  MPP_ENTRY();
  AI_CHN_CHECK(dev, chn);
  if (!param) return err(MPP_MOD_AI, MPP_REASON_NO_POINTER);
  return with_ai_chn(dev, chn, [&](AiDev&, AiChn& c) {
    if (!c.enabled) return err(MPP_MOD_AI, MPP_REASON_WRONG_STATE);
    param->user_frame_depth = c.depth;
    return 0;
  });
}

int32_t HI_MPI_AI_SetChnParam(int32_t dev, int32_t chn, const AiChnParam* param) {
  MPP_ENTRY();
  AI_CHN_CHECK(dev, chn);
  if (!param) return err(MPP_MOD_AI, MPP_REASON_NO_POINTER);
  if (param->user_frame_depth > 30) return err(MPP_MOD_AI, MPP_REASON_BAD_ATTR);
  return with_ai_chn(dev, chn, [&](AiDev&, AiChn& c) {
    if (!c.enabled) return err(MPP_MOD_AI, MPP_REASON_WRONG_STATE);
    c.depth = param->user_frame_depth;
    while (c.queue.size() > c.depth) c.queue.pop_front();
    c.ready.set(!c.queue.empty());
    return 0;
  });
}

int32_t HI_MPI_AI_GetFd(int32_t dev, int32_t chn) {
  MPP_ENTRY();
  AI_CHN_CHECK(dev, chn);
  return with_ai_chn(dev, chn, [&](AiDev&, AiChn& c) {
    if (!c.enabled) return err(MPP_MOD_AI, MPP_REASON_WRONG_STATE);
    return static_cast<int32_t>(c.ready.fd());
  });
}

int32_t HI_MPI_AI_GetFrame(int32_t dev, int32_t chn, AUDIO_FRAME_S* frame, AecFrame* aec,
                           int32_t timeout_ms) {
  MPP_ENTRY();
  AI_CHN_CHECK(dev, chn);
  if (!frame) return err(MPP_MOD_AI, MPP_REASON_NO_POINTER);
  AiChn* c;
  uint32_t soundmode;
  {
    Guard g(core_lock());
    AiDev& d = st().ai[dev];
    c = d.chn[chn].get();  // channel records live as long as the process
    soundmode = d.attr.enSoundmode;
  }
  std::unique_lock<std::mutex> lk(c->m);
  if (!c->enabled) return err(MPP_MOD_AI, MPP_REASON_WRONG_STATE);
  if (c->depth == 0) return err(MPP_MOD_AI, MPP_REASON_WRONG_STATE);  // no frames kept for the program
  if (c->held.size() >= c->depth) return err(MPP_MOD_AI, MPP_REASON_FULL);  // released too few
  const uint64_t gen = c->generation;
  if (!wait_for_ms(c->cv, lk, timeout_ms, [&] { return !c->queue.empty() || c->generation != gen; }))
    return err(MPP_MOD_AI, MPP_REASON_EMPTY);
  if (c->generation != gen || !c->enabled) return err(MPP_MOD_AI, MPP_REASON_WRONG_STATE);
  AudioFramePtr f = c->queue.front();
  c->queue.pop_front();
  c->ready.set(!c->queue.empty());
  c->held.push_back(f);
  *frame = {};
  frame->enBitwidth = 1;
  frame->enSoundmode = soundmode;
  frame->pVirAddr[0] = const_cast<int16_t*>(f->left.data());
  frame->pVirAddr[1] = const_cast<int16_t*>(f->right.data());
  frame->pts = f->pts;
  frame->seq = f->seq;
  frame->u32Len = static_cast<uint32_t>(f->left.size() * 2);
  if (aec) *aec = {};
  return 0;
}

int32_t HI_MPI_AI_ReleaseFrame(int32_t dev, int32_t chn, const AUDIO_FRAME_S* frame, const AecFrame*) {
  MPP_ENTRY();
  AI_CHN_CHECK(dev, chn);
  if (!frame) return err(MPP_MOD_AI, MPP_REASON_NO_POINTER);
  return with_ai_chn(dev, chn, [&](AiDev&, AiChn& c) {
    if (!c.enabled) return err(MPP_MOD_AI, MPP_REASON_WRONG_STATE);
    for (auto it = c.held.begin(); it != c.held.end(); ++it)
      if ((*it)->seq == frame->seq && (*it)->left.data() == frame->pVirAddr[0]) {
        c.held.erase(it);
        return 0;
      }
    return err(MPP_MOD_AI, MPP_REASON_BAD_ATTR);  // not a frame this channel gave out
  });
}

// ---- AO ----

#define AO_DEV_CHECK(dev) \
  if (!in(dev, MPP_AO_DEV_COUNT)) return err(MPP_MOD_AO, MPP_REASON_BAD_DEV)
#define AO_CHN_CHECK(dev, chn) \
  AO_DEV_CHECK(dev);           \
  if (!in(chn, MPP_AUDIO_CHN_COUNT)) return err(MPP_MOD_AO, MPP_REASON_BAD_CHN)

int32_t HI_MPI_AO_SetPubAttr(int32_t dev, const AIO_ATTR_S* attr) {
  MPP_ENTRY();
  AO_DEV_CHECK(dev);
  if (!attr) return err(MPP_MOD_AO, MPP_REASON_NO_POINTER);
  if (int32_t r = check_aio_attr(MPP_MOD_AO, *attr)) return r;
  Guard g(core_lock());
  AoDev& d = st().ao[dev];
  if (d.enabled) return err(MPP_MOD_AO, MPP_REASON_WRONG_STATE);
  d.attr = *attr;
  d.attr_set = true;
  return 0;
}

int32_t HI_MPI_AO_Enable(int32_t dev) {
  MPP_ENTRY();
  AO_DEV_CHECK(dev);
  Guard g(core_lock());
  AoDev& d = st().ao[dev];
  if (!d.attr_set) return err(MPP_MOD_AO, MPP_REASON_UNSET);
  if (d.enabled) return 0;
  d.enabled = true;
  d.stop = std::make_shared<StopFlag>();
  d.thread = std::thread(ao_run, dev, d.attr, d.stop);
  return 0;
}

int32_t HI_MPI_AO_Disable(int32_t dev) {
  MPP_ENTRY();
  AO_DEV_CHECK(dev);
  std::vector<std::thread> join;
  {
    Guard g(core_lock());
    AoDev& d = st().ao[dev];
    if (!d.enabled) return err(MPP_MOD_AO, MPP_REASON_WRONG_STATE);
    ao_disable_locked(dev, d, &join);
  }
  join_all(join);
  return 0;
}

int32_t HI_MPI_AO_SetVolume(int32_t dev, int32_t volume_db) {
  MPP_ENTRY();
  AO_DEV_CHECK(dev);
  if (volume_db < -121 || volume_db > 6) return err(MPP_MOD_AO, MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  if (!st().ao[dev].enabled) return err(MPP_MOD_AO, MPP_REASON_WRONG_STATE);
  st().ao[dev].volume_db = volume_db;
  return 0;
}

int32_t HI_MPI_AO_QueryChnStat(int32_t dev, int32_t chn, AoChnState* state) {
  MPP_ENTRY();
  AO_DEV_CHECK(dev);
  if (!in(chn, MPP_AUDIO_CHN_COUNT)) return err(MPP_MOD_AO, MPP_REASON_BAD_CHN);
  if (!state) return err(MPP_MOD_AO, MPP_REASON_NO_POINTER);
  std::shared_ptr<AoChn> c;
  {
    Guard g(core_lock());
    c = st().ao[dev].chn[chn];
  }
  std::lock_guard<std::mutex> g(c->m);
  if (!c->enabled) return err(MPP_MOD_AO, MPP_REASON_WRONG_STATE);
  const size_t busy = std::min(c->queue.size(), c->bound);
  state->u32ChnTotalNum = static_cast<uint32_t>(c->bound);
  state->u32ChnBusyNum = static_cast<uint32_t>(busy);
  state->u32ChnFreeNum = static_cast<uint32_t>(c->bound - busy);
  return 0;
}

int32_t mpp_ao_set_mute(int32_t dev, int32_t mute) {
  MPP_ENTRY();
  AO_DEV_CHECK(dev);
  Guard g(core_lock());
  if (!st().ao[dev].enabled) return err(MPP_MOD_AO, MPP_REASON_WRONG_STATE);
  st().ao[dev].mute = mute != 0;
  return 0;
}

namespace {
int32_t with_ao_chn(int32_t dev, int32_t chn, const std::function<int32_t(AoDev&, AoChn&)>& fn) {
  Guard g(core_lock());
  AoDev& d = st().ao[dev];
  AoChn& c = *d.chn[chn];
  std::lock_guard<std::mutex> cg(c.m);
  return fn(d, c);
}
}  // namespace

int32_t HI_MPI_AO_EnableChn(int32_t dev, int32_t chn) {
  MPP_ENTRY();
  AO_CHN_CHECK(dev, chn);
  return with_ao_chn(dev, chn, [&](AoDev& d, AoChn& c) {
    if (!d.enabled) return err(MPP_MOD_AO, MPP_REASON_WRONG_STATE);
    if (static_cast<uint32_t>(chn) >= d.attr.chn_count) return err(MPP_MOD_AO, MPP_REASON_BAD_CHN);
    c.enabled = true;
    c.bound = d.attr.frame_count;
    st().sinks[{MPP_MOD_AO, dev, chn}] = std::make_shared<AoSink>(d.chn[chn]);
    return 0;
  });
}

int32_t HI_MPI_AO_DisableChn(int32_t dev, int32_t chn) {
  MPP_ENTRY();
  AO_CHN_CHECK(dev, chn);
  return with_ao_chn(dev, chn, [&](AoDev&, AoChn& c) {
    if (!c.enabled) return err(MPP_MOD_AO, MPP_REASON_WRONG_STATE);
    c.enabled = c.resample = false;
    c.queue.clear();
    ++c.generation;
    c.cv.notify_all();
    st().sinks.erase({MPP_MOD_AO, dev, chn});
    return 0;
  });
}

int32_t HI_MPI_AO_EnableReSmp(int32_t dev, int32_t chn, uint32_t in_rate) {
  MPP_ENTRY();
  AO_CHN_CHECK(dev, chn);
  return with_ao_chn(dev, chn, [&](AoDev&, AoChn& c) {
    if (!c.enabled) return err(MPP_MOD_AO, MPP_REASON_WRONG_STATE);
    if (!rate_ok(in_rate)) return err(MPP_MOD_AO, MPP_REASON_BAD_ATTR);
    c.resample = true;
    return 0;
  });
}

int32_t HI_MPI_AO_DisableReSmp(int32_t dev, int32_t chn) {
  MPP_ENTRY();
  AO_CHN_CHECK(dev, chn);
  return with_ao_chn(dev, chn, [&](AoDev&, AoChn& c) {
    if (!c.resample) return err(MPP_MOD_AO, MPP_REASON_WRONG_STATE);
    c.resample = false;
    return 0;
  });
}

int32_t HI_MPI_AO_DisableVqe(int32_t dev, int32_t chn) {
  MPP_ENTRY();
  AO_CHN_CHECK(dev, chn);
  return err(MPP_MOD_AO, MPP_REASON_WRONG_STATE);  // voice quality is never enabled here
}

int32_t HI_MPI_AO_SendFrame(int32_t dev, int32_t chn, const AUDIO_FRAME_S* frame, int32_t timeout_ms) {
  MPP_ENTRY();
  AO_CHN_CHECK(dev, chn);
  if (!frame || !frame->pVirAddr[0] || (frame->enSoundmode == 1 && !frame->pVirAddr[1]))
    return err(MPP_MOD_AO, MPP_REASON_NO_POINTER);
  if (frame->enBitwidth != 1 || frame->enSoundmode > 1 || frame->u32Len == 0 || frame->u32Len % 2 != 0 ||
      frame->u32Len > 2 * 2048 * 2)
    return err(MPP_MOD_AO, MPP_REASON_BAD_ATTR);
  std::shared_ptr<AoChn> c;
  {
    Guard g(core_lock());
    c = st().ao[dev].chn[chn];
  }
  auto f = std::make_shared<AudioFrame>();
  const size_t points = frame->u32Len / 2;
  const auto* l = static_cast<const int16_t*>(frame->pVirAddr[0]);
  const auto* r = static_cast<const int16_t*>(frame->enSoundmode == 1 ? frame->pVirAddr[1] : frame->pVirAddr[0]);
  f->soundmode = frame->enSoundmode;
  f->left.assign(l, l + points);
  f->right.assign(r, r + points);
  f->pts = frame->pts;
  f->seq = frame->seq;
  std::unique_lock<std::mutex> lk(c->m);
  if (!c->enabled) return err(MPP_MOD_AO, MPP_REASON_WRONG_STATE);
  const uint64_t gen = c->generation;
  if (!wait_for_ms(c->cv, lk, timeout_ms, [&] { return c->queue.size() < c->bound || c->generation != gen; }))
    return err(MPP_MOD_AO, MPP_REASON_FULL);
  if (c->generation != gen) return err(MPP_MOD_AO, MPP_REASON_WRONG_STATE);
  c->queue.push_back(std::move(f));
  return 0;
}

// ---- AENC ----

#define AENC_CHN_CHECK(chn) \
  if (!in(chn, MPP_AENC_CHN_COUNT)) return err(MPP_MOD_AENC, MPP_REASON_BAD_CHN)

namespace {
std::shared_ptr<AencChn> aenc_of(int32_t chn) {
  Guard g(core_lock());
  return st().aenc[chn];
}
}  // namespace

int32_t HI_MPI_AENC_CreateChn(int32_t chn, const AencChnAttr* attr) {
  MPP_ENTRY();
  AENC_CHN_CHECK(chn);
  if (!attr) return err(MPP_MOD_AENC, MPP_REASON_NO_POINTER);
  if (attr->payload_type < 0 || attr->payload_type > 1003 || attr->u32BufSize < 2 || attr->u32BufSize > 300)
    return err(MPP_MOD_AENC, MPP_REASON_BAD_ATTR);
  if (attr->payload_type == MPP_PT_AAC && attr->u32PtNumPerFrm != 512 && attr->u32PtNumPerFrm != 1024 &&
      attr->u32PtNumPerFrm != 2048)
    return err(MPP_MOD_AENC, MPP_REASON_BAD_ATTR);
  auto c = std::make_shared<AencChn>();
  {
    Guard g(core_lock());
    if (st().aenc[chn]) return err(MPP_MOD_AENC, MPP_REASON_EXISTS);
    bool found = false;
    for (auto& k : st().aenc_codecs)
      if (static_cast<int32_t>(k.payload_type) == attr->payload_type) {
        c->codec = k;
        found = true;
      }
    if (!found) return err(MPP_MOD_AENC, MPP_REASON_UNSUPPORTED);
  }
  c->payload = attr->payload_type;
  c->buf_frames = attr->u32BufSize;
  if (int32_t r = c->codec.open_encoder(attr->codec_attr, &c->inst)) return r;
  Guard g(core_lock());
  if (st().aenc[chn]) {  // made meanwhile by another thread
    c->codec.close_encoder(c->inst);
    return err(MPP_MOD_AENC, MPP_REASON_EXISTS);
  }
  st().aenc[chn] = c;
  st().sinks[{MPP_MOD_AENC, 0, chn}] = std::make_shared<AencSink>(c);
  return 0;
}

int32_t HI_MPI_AENC_DestroyChn(int32_t chn) {
  MPP_ENTRY();
  AENC_CHN_CHECK(chn);
  std::shared_ptr<AencChn> c;
  {
    Guard g(core_lock());
    c = std::move(st().aenc[chn]);
    if (!c) return err(MPP_MOD_AENC, MPP_REASON_MISSING);
    st().sinks.erase({MPP_MOD_AENC, 0, chn});
  }
  std::lock_guard<std::mutex> g(c->m);  // after an encode under way
  c->codec.close_encoder(c->inst);
  c->inst = nullptr;
  c->streams.clear();
  c->ready.set(false);
  c->cv.notify_all();
  return 0;
}

int32_t HI_MPI_AENC_SendFrame(int32_t chn, const AUDIO_FRAME_S* frame, const AecFrame*) {
  MPP_ENTRY();
  AENC_CHN_CHECK(chn);
  if (!frame) return err(MPP_MOD_AENC, MPP_REASON_NO_POINTER);
  std::shared_ptr<AencChn> c = aenc_of(chn);
  if (!c) return err(MPP_MOD_AENC, MPP_REASON_MISSING);
  std::lock_guard<std::mutex> g(c->m);
  if (!c->inst) return err(MPP_MOD_AENC, MPP_REASON_MISSING);
  return c->encode(*frame);
}

int32_t HI_MPI_AENC_GetStream(int32_t chn, AudioStream* stream, int32_t timeout_ms) {
  MPP_ENTRY();
  AENC_CHN_CHECK(chn);
  if (!stream) return err(MPP_MOD_AENC, MPP_REASON_NO_POINTER);
  std::shared_ptr<AencChn> c = aenc_of(chn);
  if (!c) return err(MPP_MOD_AENC, MPP_REASON_MISSING);
  std::unique_lock<std::mutex> lk(c->m);
  if (c->held.size() >= c->buf_frames) return err(MPP_MOD_AENC, MPP_REASON_FULL);  // released too few
  if (!wait_for_ms(c->cv, lk, timeout_ms, [&] { return !c->streams.empty() || !c->inst; }))
    return err(MPP_MOD_AENC, MPP_REASON_EMPTY);
  if (!c->inst) return err(MPP_MOD_AENC, MPP_REASON_MISSING);
  c->held.push_back(std::move(c->streams.front()));
  c->streams.pop_front();
  c->ready.set(!c->streams.empty());
  AencChn::Encoded& s = c->held.back();
  *stream = {};
  stream->addr = s.bytes.data();
  stream->u32Len = static_cast<uint32_t>(s.bytes.size());
  stream->pts = s.pts;
  stream->seq = c->seq++;
  return 0;
}

int32_t HI_MPI_AENC_ReleaseStream(int32_t chn, const AudioStream* stream) {
  MPP_ENTRY();
  AENC_CHN_CHECK(chn);
  if (!stream) return err(MPP_MOD_AENC, MPP_REASON_NO_POINTER);
  std::shared_ptr<AencChn> c = aenc_of(chn);
  if (!c) return err(MPP_MOD_AENC, MPP_REASON_MISSING);
  std::lock_guard<std::mutex> g(c->m);
  for (auto it = c->held.begin(); it != c->held.end(); ++it)
    if (it->bytes.data() == stream->addr) {
      c->held.erase(it);
      return 0;
    }
  return err(MPP_MOD_AENC, MPP_REASON_BAD_ATTR);  // not a stream this channel gave out
}

int32_t mpp_aenc_get_fd(int32_t chn) {
  MPP_ENTRY();
  AENC_CHN_CHECK(chn);
  std::shared_ptr<AencChn> c = aenc_of(chn);
  if (!c) return err(MPP_MOD_AENC, MPP_REASON_MISSING);
  return c->ready.fd();
}

// ---- ADEC ----

#define ADEC_CHN_CHECK(chn) \
  if (!in(chn, MPP_ADEC_CHN_COUNT)) return err(MPP_MOD_ADEC, MPP_REASON_BAD_CHN)

int32_t HI_MPI_ADEC_CreateChn(int32_t chn, const AdecChnAttr* attr) {
  MPP_ENTRY();
  ADEC_CHN_CHECK(chn);
  if (!attr) return err(MPP_MOD_ADEC, MPP_REASON_NO_POINTER);
  if (attr->payload_type < 0 || attr->payload_type > 1003 || attr->u32BufSize < 2 || attr->u32BufSize > 300 ||
      (attr->enMode != MPP_ADEC_BY_PACK && attr->enMode != MPP_ADEC_BY_STREAM))
    return err(MPP_MOD_ADEC, MPP_REASON_BAD_ATTR);
  auto c = std::make_shared<AdecChn>();
  {
    Guard g(core_lock());
    if (st().adec[chn]) return err(MPP_MOD_ADEC, MPP_REASON_EXISTS);
    bool found = false;
    for (auto& k : st().adec_codecs)
      if (static_cast<int32_t>(k.payload_type) == attr->payload_type) {
        c->codec = k;
        found = true;
      }
    if (!found) return err(MPP_MOD_ADEC, MPP_REASON_UNSUPPORTED);
  }
  c->payload = attr->payload_type;
  c->cap_bytes = static_cast<size_t>(attr->u32BufSize) * kAdecMaxFrameBytes;
  if (int32_t r = c->codec.open_decoder(attr->codec_attr, &c->inst)) return r;
  {
    Guard g(core_lock());
    if (!st().adec[chn]) {
      st().adec[chn] = c;
      c->thread = std::thread(adec_run, c, chn);
      return 0;
    }
  }
  c->codec.close_decoder(c->inst);
  return err(MPP_MOD_ADEC, MPP_REASON_EXISTS);
}

int32_t HI_MPI_ADEC_DestroyChn(int32_t chn) {
  MPP_ENTRY();
  ADEC_CHN_CHECK(chn);
  std::shared_ptr<AdecChn> c;
  {
    Guard g(core_lock());
    c = std::move(st().adec[chn]);
  }
  if (!c) return err(MPP_MOD_ADEC, MPP_REASON_MISSING);
  adec_end(c);
  return 0;
}

namespace {
std::atomic<MppEmuAdecTap> g_adec_tap{nullptr};
}  // namespace

void mpp_emu_tap_adec_send(MppEmuAdecTap tap) { g_adec_tap = tap; }

int32_t HI_MPI_ADEC_SendStream(int32_t chn, const AudioStream* stream, int32_t block) {
  MPP_ENTRY();
  if (MppEmuAdecTap tap = g_adec_tap.load()) return tap(chn, stream, block);
  ADEC_CHN_CHECK(chn);
  if (!stream || !stream->addr) return err(MPP_MOD_ADEC, MPP_REASON_NO_POINTER);
  std::shared_ptr<AdecChn> c;
  {
    Guard g(core_lock());
    c = st().adec[chn];
  }
  if (!c) return err(MPP_MOD_ADEC, MPP_REASON_MISSING);
  if (stream->u32Len == 0 || stream->u32Len > c->cap_bytes) return err(MPP_MOD_ADEC, MPP_REASON_BAD_ATTR);
  std::unique_lock<std::mutex> lk(c->m);
  auto room = [&] { return c->stop || c->buf.size() + stream->u32Len <= c->cap_bytes; };
  if (block) {
    c->cv.wait(lk, room);
  } else if (!room()) {
    return err(MPP_MOD_ADEC, MPP_REASON_FULL);
  }
  if (c->stop) return err(MPP_MOD_ADEC, MPP_REASON_MISSING);
  c->buf.insert(c->buf.end(), stream->addr, stream->addr + stream->u32Len);
  c->cv.notify_all();
  return 0;
}

int32_t HI_MPI_ADEC_ClearChnBuf(int32_t chn) {
  MPP_ENTRY();
  ADEC_CHN_CHECK(chn);
  std::shared_ptr<AdecChn> c;
  {
    Guard g(core_lock());
    c = st().adec[chn];
  }
  if (!c) return err(MPP_MOD_ADEC, MPP_REASON_MISSING);
  std::lock_guard<std::mutex> g(c->m);
  c->buf.clear();
  c->reset = true;  // the decoding thread resets its decoder before the next bytes
  c->cv.notify_all();
  return 0;
}
