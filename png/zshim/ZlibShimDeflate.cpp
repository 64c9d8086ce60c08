// zlib's deflate interface for the library's private libpng: where ISA-L's
// deflate writes files no larger than zlib's at the level asked for, and
// faster, it writes them (a whole level, or each stream after a trial of
// both); every other level, and every stream ISA-L cannot write as the
// caller asked, is zlib's own, byte for byte. libpng is built with Z_PREFIX,
// so it calls z_deflate and the rest; they are defined here and reach the
// system's zlib under its own names.
//
// An ISA-L stream is a zlib stream as zlib would frame it: the two header
// bytes zlib writes for the level, window and strategy asked for (FLEVEL
// says the level asked for, not ISA-L's), the deflate data with a window no
// larger than the one asked for, and the Adler-32 of the input. The calls
// keep zlib's stream semantics where libpng relies on them: avail_in and
// avail_out, total_in and total_out, Z_OK / Z_STREAM_END / Z_BUF_ERROR and
// their messages, deflateReset between image data and compressed text, and
// Z_MEM_ERROR when the allocator refuses.

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Which engine writes each of zlib's levels 0..9, chosen by measurement
// (bench/DeflateLevels.cpp; the figures are in docs/speed.md, "Writing"):
// - ISA-L where one of its levels was the fastest with files no larger than
//   zlib's at that level on every bench picture and the card (level 1);
// - a trial where ISA-L's level 1 was many times faster and smaller on
//   photo-like pictures but larger on screenshot-like ones and the card
//   (levels 2 and 3): a stream longer than kTrialBytes has its start
//   compressed by both, and the smaller (ISA-L on a tie) writes the whole
//   stream; a shorter one is zlib's (see Decide);
// - zlib elsewhere: level 0 asks for stored blocks; from level 4 on, zlib's
//   files were smaller (the card is written at 4 and keeps zlib's bytes).
enum class Way { kZlib, kIsal, kTrial };
struct Route {
  Way way;
  int isalLevel;
};
constexpr Route kLevelMap[10] = {
    {Way::kZlib, 0},   // 0: stored blocks
    {Way::kIsal, 1},   // 1
    {Way::kTrial, 1},  // 2
    {Way::kTrial, 1},  // 3: the library's default
    {Way::kZlib, 0},   // 4: the card's level
    {Way::kZlib, 0},   // 5
    {Way::kZlib, 0},   // 6
    {Way::kZlib, 0},   // 7
    {Way::kZlib, 0},   // 8
    {Way::kZlib, 0},   // 9
};

// How much of a stream's start the trial compresses both ways: long enough
// to tell photo-like rows from screenshot-like ones.
constexpr size_t kTrialBytes = size_t{256} << 10;

// ISA-L's working memory for each of its levels (its suggested sizes).
size_t IsalLevelBufferSize(int level) {
  switch (level) {
    case 1:
      return ISAL_DEF_LVL1_DEFAULT;
    case 2:
      return ISAL_DEF_LVL2_DEFAULT;
    case 3:
      return ISAL_DEF_LVL3_DEFAULT;
    default:
      return 0;
  }
}

// zlib's messages for the codes it returns with one.
char* Message(int code) {
  switch (code) {
    case Z_STREAM_ERROR:
      return const_cast<char*>("stream error");
    case Z_BUF_ERROR:
      return const_cast<char*>("buffer error");
    case Z_MEM_ERROR:
      return const_cast<char*>("insufficient memory");
    default:
      return Z_NULL;
  }
}

// zlib's order of flush values (deflate.c's RANK): a call that asks for no
// more than the last one, with no input, cannot make progress.
int Rank(int flush) {
  return (flush * 2) - (flush > 4 ? 9 : 0);
}

struct IsalPart {
  isal_zstream stream;
  // ISA-L's level buffer follows.
};

struct Deflater {
  // The engine writing the stream (during a trial: ISA-L's flags are kept).
  bool isal = false;
  bool zlibLive = false;
  // A trial: the input taken so far, while trying; then fed to the chosen
  // engine before the caller's input.
  bool trial = false;
  bool trying = false;
  bool replaying = false;
  unsigned char* prefix = nullptr;
  size_t prefixSize = 0;
  size_t replayed = 0;
  // zlib's stream of a whole trial, handed out as it is when zlib's won.
  unsigned char* kept = nullptr;
  size_t keptCapacity = 0;
  size_t keptSize = 0;
  size_t emitted = 0;
  uLong keptAdler = 1;
  bool emitting = false;
  // The zlib route: zlib's own stream, answering the caller's calls.
  z_stream zlib{};
  // The ISA-L route.
  IsalPart* part = nullptr;
  unsigned char header[2] = {};
  unsigned headerSent = 0;
  int lastFlush = -2;
  // zlib's states: data written, the last block begun (Z_FINISH with all
  // the input taken), the stream's end written.
  bool started = false;
  bool finishing = false;
  bool finished = false;
};

Deflater* DeflaterOf(z_streamp strm) {
  return strm == nullptr ? nullptr : reinterpret_cast<Deflater*>(strm->state);
}

voidpf DefaultAlloc(voidpf, uInt items, uInt size) {
  return std::calloc(items, size);
}
void DefaultFree(voidpf, voidpf address) {
  std::free(address);
}

// zlib's two header bytes for a stream of this level and window: CINFO from
// the window, FLEVEL from the level asked for (zlib's deflateInit2 and
// deflate's header).
void ZlibHeader(int level, int strategy, int windowBits, unsigned char out[2]) {
  unsigned header = (Z_DEFLATED + ((windowBits - 8) << 4)) << 8;
  unsigned levelFlags;
  if (strategy >= Z_HUFFMAN_ONLY || level < 2) {
    levelFlags = 0;
  } else if (level < 6) {
    levelFlags = 1;
  } else if (level == 6) {
    levelFlags = 2;
  } else {
    levelFlags = 3;
  }
  header |= levelFlags << 6;
  header += 31 - (header % 31);
  out[0] = static_cast<unsigned char>(header >> 8);
  out[1] = static_cast<unsigned char>(header & 0xFF);
}

// The fields of a stream a deflate call writes besides its input: where the
// output stands, the message, the check and the data type.
void CopyOutputSide(const z_stream& from, z_stream& to) {
  to.next_out = from.next_out;
  to.avail_out = from.avail_out;
  to.total_out = from.total_out;
  to.msg = from.msg;
  to.adler = from.adler;
  to.data_type = from.data_type;
}

void CopyStream(const z_stream& from, z_stream& to) {
  to.next_in = from.next_in;
  to.avail_in = from.avail_in;
  to.total_in = from.total_in;
  CopyOutputSide(from, to);
}

// The zlib route: the caller's stream reaches zlib's through the wrapper, and
// every field zlib reads or writes goes both ways, so that zlib's answers are
// the caller's.
template <typename Call>
int ThroughZlib(z_streamp strm, Deflater* d, Call call) {
  CopyStream(*strm, d->zlib);
  const int result = call(&d->zlib);
  CopyStream(d->zlib, *strm);
  return result;
}

// Whether a stream of these parameters goes to ISA-L: the level's route says
// so, and ISA-L can write what was asked for. Only zlib's framing with a
// window of 256 bytes to 32 KiB; only the strategies that leave the matches
// to the encoder (Z_FILTERED, libpng's choice for filtered rows, is a hint to
// zlib's lazy matcher); memLevel 8 or 9, as a caller asking for less memory
// gets zlib's smaller state.
bool ForIsal(int level, int method, int windowBits, int memLevel, int strategy) {
  if (level < 0 || level > 9 || kLevelMap[level].way == Way::kZlib) return false;
  if (method != Z_DEFLATED || windowBits < 8 || windowBits > 15) return false;
  if (memLevel < 8 || memLevel > 9) return false;
  return strategy == Z_DEFAULT_STRATEGY || strategy == Z_FILTERED;
}

// ISA-L's stream and its flags as new; the caller's stream is not touched.
void RestartIsalEngine(Deflater* d) {
  isal_deflate_reset(&d->part->stream);
  d->headerSent = 0;
  d->lastFlush = -2;
  d->started = false;
  d->finishing = false;
  d->finished = false;
}

void RestartIsal(z_streamp strm, Deflater* d) {
  RestartIsalEngine(d);
  if (d->trial) {
    d->isal = true;
    d->trying = true;
    d->replaying = false;
    d->emitting = false;
    d->prefixSize = d->replayed = 0;
    d->keptSize = d->emitted = 0;
    deflateReset(&d->zlib);
  }
  strm->total_in = strm->total_out = 0;
  strm->msg = Z_NULL;
  strm->data_type = Z_UNKNOWN;
  strm->adler = 1;
}

int InitIsal(z_streamp strm, Deflater* d, int level, int windowBits, int strategy) {
  const int isalLevel = kLevelMap[level].isalLevel;
  const size_t bufferSize = IsalLevelBufferSize(isalLevel);
  auto* part = static_cast<IsalPart*>(
      strm->zalloc(strm->opaque, 1, static_cast<uInt>(sizeof(IsalPart) + bufferSize)));
  if (part == nullptr) return Z_MEM_ERROR;
  new (part) IsalPart();
  isal_zstream& s = part->stream;
  isal_deflate_init(&s);
  s.level = static_cast<uint32_t>(isalLevel);
  s.level_buf = bufferSize == 0 ? nullptr : reinterpret_cast<uint8_t*>(part + 1);
  s.level_buf_size = static_cast<uint32_t>(bufferSize);
  // ISA-L writes the deflate data and the Adler-32; the header is ours.
  s.gzip_flag = IGZIP_ZLIB_NO_HDR;
  // zlib widens a 256-byte window to 512 bytes, and says so in the header.
  const int bits = windowBits == 8 ? 9 : windowBits;
  s.hist_bits = static_cast<uint16_t>(bits);
  d->part = part;
  d->isal = true;
  ZlibHeader(level, strategy, bits, d->header);
  RestartIsal(strm, d);
  return Z_OK;
}

// A trial's other engine and its buffer, allocated with the stream, so that
// memory refused is refused by deflateInit2 as zlib's own is.
int InitTrial(z_streamp strm, Deflater* d, int level, int windowBits, int memLevel, int strategy,
              const char* version, int streamSize) {
  d->zlib.zalloc = strm->zalloc;
  d->zlib.zfree = strm->zfree;
  d->zlib.opaque = strm->opaque;
  int result = deflateInit2_(&d->zlib, level, Z_DEFLATED, windowBits, memLevel, strategy, version,
                             streamSize);
  if (result != Z_OK) return result;
  d->zlibLive = true;
  d->prefix = static_cast<unsigned char*>(strm->zalloc(strm->opaque, 1, kTrialBytes));
  if (d->prefix == nullptr) return Z_MEM_ERROR;
  d->keptCapacity = deflateBound(&d->zlib, kTrialBytes);
  d->kept = static_cast<unsigned char*>(
      strm->zalloc(strm->opaque, 1, static_cast<uInt>(d->keptCapacity)));
  if (d->kept == nullptr) return Z_MEM_ERROR;
  d->trial = true;
  d->trying = true;
  return Z_OK;
}

// The size of the prefix as a whole stream from each engine; each is left
// as new.
size_t IsalTrialSize(Deflater* d) {
  isal_zstream& s = d->part->stream;
  isal_deflate_reset(&s);
  s.next_in = d->prefix;
  s.avail_in = static_cast<uint32_t>(d->prefixSize);
  s.end_of_stream = 1;
  s.flush = NO_FLUSH;
  unsigned char scratch[16384];
  size_t size = sizeof d->header;
  do {
    s.next_out = scratch;
    s.avail_out = sizeof scratch;
    if (isal_deflate(&s) != COMP_OK) return SIZE_MAX;
    size += sizeof scratch - s.avail_out;
  } while (s.internal_state.state != ZSTATE_END);
  isal_deflate_reset(&s);
  return size;
}

// zlib's goes into the kept buffer, which its bound makes room enough for.
size_t ZlibTrialSize(Deflater* d) {
  z_stream& z = d->zlib;
  z.next_in = d->prefix;
  z.avail_in = static_cast<uInt>(d->prefixSize);
  z.next_out = d->kept;
  z.avail_out = static_cast<uInt>(d->keptCapacity);
  const int result = deflate(&z, Z_FINISH);
  d->keptSize = result == Z_STREAM_END ? z.total_out : 0;
  d->keptAdler = z.adler;
  deflateReset(&z);
  return result == Z_STREAM_END ? d->keptSize : SIZE_MAX;
}

// Chooses the engine for the rest of the stream; the prefix goes to it first.
// ISA-L's matcher keeps up with zlib's where little repeats (photo-like
// pictures compress to 60 % and more of their rows); where much repeats
// (screenshots, drawings, the card: 5 % and less) zlib's chains find more
// than a stream's start shows. A stream that is all in the trial is zlib's:
// its time is small either way, and ISA-L 2.30's bytes for a small stream
// are not always the same from run to run (docs/speed.md, "Writing"),
// where zlib's are.
void Decide(Deflater* d, bool whole) {
  const size_t isal = whole ? SIZE_MAX : IsalTrialSize(d);
  // Only a contest ISA-L may win costs zlib's trial.
  const bool contest = !whole && isal * 4 >= d->prefixSize;
  const size_t zlib = whole || contest ? ZlibTrialSize(d) : SIZE_MAX;
  d->isal = contest && isal <= zlib;
  const bool started = d->started;
  RestartIsalEngine(d);
  d->started = started;
  d->trying = false;
  d->replayed = 0;
  // A whole stream zlib won is written already: the rest is handing it out.
  d->emitting = whole && !d->isal && zlib != SIZE_MAX;
  d->replaying = !d->emitting;
  d->emitted = 0;
  if (d->emitting) d->finishing = true;
}

// ISA-L keeps the Adler-32's low sum less one (mod 65521).
uLong Adler(uint32_t kept) {
  const uLong low = ((kept & 0xFFFF) + 1) % 65521;
  return (uLong{kept >> 16} << 16) | low;
}

int Fail(z_streamp strm, int code) {
  strm->msg = Message(code);
  return code;
}

int DeflateIsal(z_streamp strm, Deflater* d, int flush) {
  if (flush > Z_BLOCK || flush < 0) return Z_STREAM_ERROR;
  if (strm->next_out == Z_NULL || (strm->avail_in != 0 && strm->next_in == Z_NULL) ||
      (d->finishing && flush != Z_FINISH))
    return Fail(strm, Z_STREAM_ERROR);
  if (strm->avail_out == 0) return Fail(strm, Z_BUF_ERROR);
  const int oldFlush = d->lastFlush;
  d->lastFlush = flush;
  d->started = true;
  if (d->headerSent < sizeof d->header) {
    while (d->headerSent < sizeof d->header && strm->avail_out != 0) {
      *strm->next_out++ = d->header[d->headerSent++];
      --strm->avail_out;
      ++strm->total_out;
    }
    if (strm->avail_out == 0) {
      d->lastFlush = -1;
      return Z_OK;
    }
  } else if (strm->avail_in == 0 && Rank(flush) <= Rank(oldFlush) && flush != Z_FINISH) {
    return Fail(strm, Z_BUF_ERROR);
  }
  if (d->finishing && strm->avail_in != 0) return Fail(strm, Z_BUF_ERROR);
  if (d->finished) return Z_STREAM_END;

  isal_zstream& s = d->part->stream;
  s.next_in = strm->next_in;
  s.avail_in = strm->avail_in;
  s.next_out = strm->next_out;
  s.avail_out = strm->avail_out;
  s.end_of_stream = flush == Z_FINISH ? 1 : 0;
  if (flush == Z_NO_FLUSH || flush == Z_FINISH) {
    s.flush = NO_FLUSH;
  } else {
    // A partial flush or a block's end ends the data so far on a byte too.
    s.flush = flush == Z_FULL_FLUSH ? FULL_FLUSH : SYNC_FLUSH;
  }
  const uint32_t totalIn = s.total_in;
  const uint32_t totalOut = s.total_out;
  if (isal_deflate(&s) != COMP_OK) return Fail(strm, Z_STREAM_ERROR);
  const uint32_t consumed = s.total_in - totalIn;
  const uint32_t produced = s.total_out - totalOut;
  strm->next_in += consumed;
  strm->avail_in -= consumed;
  strm->total_in += consumed;
  strm->next_out += produced;
  strm->avail_out -= produced;
  strm->total_out += produced;
  strm->adler = Adler(s.internal_state.crc);
  if (flush == Z_FINISH && strm->avail_in == 0) d->finishing = true;
  // Output left waiting: the next call makes progress without new input.
  if (strm->avail_out == 0) d->lastFlush = -1;
  if (s.internal_state.state == ZSTATE_END) {
    d->finished = true;
    return Z_STREAM_END;
  }
  return Z_OK;
}

// Takes the caller's input for the trial, with zlib's answers to calls it
// refuses; decided tells that the trial is over and the call goes on.
int TakeForTrial(z_streamp strm, Deflater* d, int flush, bool& decided) {
  decided = false;
  if (flush > Z_BLOCK || flush < 0) return Z_STREAM_ERROR;
  if (strm->next_out == Z_NULL || (strm->avail_in != 0 && strm->next_in == Z_NULL))
    return Fail(strm, Z_STREAM_ERROR);
  if (strm->avail_out == 0) return Fail(strm, Z_BUF_ERROR);
  if (strm->avail_in == 0 && Rank(flush) <= Rank(d->lastFlush) && flush != Z_FINISH)
    return Fail(strm, Z_BUF_ERROR);
  d->lastFlush = flush;
  d->started = true;
  const auto take =
      static_cast<uInt>(std::min<size_t>(strm->avail_in, kTrialBytes - d->prefixSize));
  if (take != 0) std::memcpy(d->prefix + d->prefixSize, strm->next_in, take);
  d->prefixSize += take;
  strm->next_in += take;
  strm->avail_in -= take;
  strm->total_in += take;
  if (flush == Z_NO_FLUSH && d->prefixSize < kTrialBytes) return Z_OK;
  Decide(d, flush == Z_FINISH && strm->avail_in == 0);
  decided = true;
  return Z_OK;
}

// Hands out zlib's whole stream from the trial, as zlib's deflate would
// after Z_FINISH with all the input taken.
int Emit(z_streamp strm, Deflater* d, int flush) {
  if (flush > Z_BLOCK || flush < 0) return Z_STREAM_ERROR;
  if (strm->next_out == Z_NULL || (strm->avail_in != 0 && strm->next_in == Z_NULL) ||
      flush != Z_FINISH)
    return Fail(strm, Z_STREAM_ERROR);
  if (strm->avail_out == 0 || strm->avail_in != 0) return Fail(strm, Z_BUF_ERROR);
  const auto give = static_cast<uInt>(std::min<size_t>(strm->avail_out, d->keptSize - d->emitted));
  if (give != 0) std::memcpy(strm->next_out, d->kept + d->emitted, give);
  d->emitted += give;
  strm->next_out += give;
  strm->avail_out -= give;
  strm->total_out += give;
  strm->adler = d->keptAdler;
  if (d->emitted < d->keptSize) return Z_OK;
  d->finished = true;
  return Z_STREAM_END;
}

// Feeds the trial's prefix to the chosen engine, into the caller's output;
// the caller's input waits.
int Replay(z_streamp strm, Deflater* d) {
  while (d->replayed < d->prefixSize) {
    z_stream view = *strm;
    view.next_in = d->prefix + d->replayed;
    view.avail_in = static_cast<uInt>(d->prefixSize - d->replayed);
    const int result =
        d->isal ? DeflateIsal(&view, d, Z_NO_FLUSH)
                : ThroughZlib(&view, d, [](z_streamp z) { return deflate(z, Z_NO_FLUSH); });
    d->replayed = static_cast<size_t>(view.next_in - d->prefix);
    CopyOutputSide(view, *strm);
    if (result != Z_OK) return result;
    if (strm->avail_out == 0) return Z_OK;
  }
  d->replaying = false;
  return Z_OK;
}

void EndIsal(z_streamp strm, Deflater* d) {
  if (d->part != nullptr) {
    d->part->~IsalPart();
    strm->zfree(strm->opaque, d->part);
  }
  d->part = nullptr;
  if (d->zlibLive) deflateEnd(&d->zlib);
  d->zlibLive = false;
  if (d->prefix != nullptr) strm->zfree(strm->opaque, d->prefix);
  d->prefix = nullptr;
  if (d->kept != nullptr) strm->zfree(strm->opaque, d->kept);
  d->kept = nullptr;
}

}  // namespace

extern "C" {

#define NIVELLUM_ZSHIM __attribute__((visibility("hidden")))

NIVELLUM_ZSHIM int z_deflateInit2_(z_streamp strm, int level, int method, int windowBits,
                                   int memLevel, int strategy, const char* version,
                                   int streamSize) {
  if (version == Z_NULL || version[0] != ZLIB_VERSION[0] ||
      streamSize != static_cast<int>(sizeof(z_stream)))
    return Z_VERSION_ERROR;
  if (strm == Z_NULL) return Z_STREAM_ERROR;
  strm->msg = Z_NULL;
  // As zlib: a caller without an allocator gets the C library's.
  if (strm->zalloc == Z_NULL) {
    strm->zalloc = DefaultAlloc;
    strm->opaque = Z_NULL;
  }
  if (strm->zfree == Z_NULL) strm->zfree = DefaultFree;
  if (level == Z_DEFAULT_COMPRESSION) level = 6;

  auto* d = static_cast<Deflater*>(strm->zalloc(strm->opaque, 1, sizeof(Deflater)));
  if (d == nullptr) return Z_MEM_ERROR;
  new (d) Deflater();
  int result;
  if (ForIsal(level, method, windowBits, memLevel, strategy)) {
    result = InitIsal(strm, d, level, windowBits, strategy);
    if (result == Z_OK && kLevelMap[level].way == Way::kTrial)
      result = InitTrial(strm, d, level, windowBits, memLevel, strategy, version, streamSize);
    // zlib's message for the memory it did not get.
    if (result != Z_OK) strm->msg = Message(result);
    if (result != Z_OK) EndIsal(strm, d);
  } else {
    d->zlib.zalloc = strm->zalloc;
    d->zlib.zfree = strm->zfree;
    d->zlib.opaque = strm->opaque;
    result =
        deflateInit2_(&d->zlib, level, method, windowBits, memLevel, strategy, version, streamSize);
    strm->msg = d->zlib.msg;
    strm->total_in = d->zlib.total_in;
    strm->total_out = d->zlib.total_out;
    strm->adler = d->zlib.adler;
    strm->data_type = d->zlib.data_type;
  }
  if (result != Z_OK) {
    d->~Deflater();
    strm->zfree(strm->opaque, d);
    strm->state = Z_NULL;
    return result;
  }
  strm->state = reinterpret_cast<internal_state*>(d);
  return Z_OK;
}

NIVELLUM_ZSHIM int z_deflate(z_streamp strm, int flush) {
  Deflater* d = DeflaterOf(strm);
  if (d == nullptr) return Z_STREAM_ERROR;
  if (d->trying) {
    bool decided = false;
    const int result = TakeForTrial(strm, d, flush, decided);
    if (!decided) return result;
  }
  if (d->emitting) return Emit(strm, d, flush);
  if (d->replaying) {
    const int result = Replay(strm, d);
    if (result != Z_OK || d->replaying || strm->avail_out == 0) return result;
    // The call made progress; zlib would not call it an error.
    if (strm->avail_in == 0 && flush == Z_NO_FLUSH) return Z_OK;
  }
  if (d->isal) return DeflateIsal(strm, d, flush);
  return ThroughZlib(strm, d, [flush](z_streamp z) { return deflate(z, flush); });
}

NIVELLUM_ZSHIM int z_deflateReset(z_streamp strm) {
  Deflater* d = DeflaterOf(strm);
  if (d == nullptr) return Z_STREAM_ERROR;
  if (d->isal || d->trial) {
    RestartIsal(strm, d);
    return Z_OK;
  }
  return ThroughZlib(strm, d, [](z_streamp z) { return deflateReset(z); });
}

NIVELLUM_ZSHIM int z_deflateEnd(z_streamp strm) {
  Deflater* d = DeflaterOf(strm);
  if (d == nullptr || strm->zfree == Z_NULL) return Z_STREAM_ERROR;
  int result = Z_OK;
  if (d->isal || d->trying || d->emitting) {
    // As zlib: a stream ended before it was finished had its data dropped.
    if (d->started && !d->finishing) result = Z_DATA_ERROR;
  } else {
    result = deflateEnd(&d->zlib);
    d->zlibLive = false;
  }
  EndIsal(strm, d);
  d->~Deflater();
  strm->zfree(strm->opaque, d);
  strm->state = Z_NULL;
  return result;
}

}  // extern "C"
