// zlib's interface for the library's private libpng: inflate runs on ISA-L,
// whose decoder is about twice as fast as zlib's, and zlib keeps the last
// word. libpng is built with Z_PREFIX, so it calls z_inflate and the rest;
// they are defined here and reach the system's zlib under its own names.
//
// What libpng relies on is kept exactly: avail_in/avail_out, Z_STREAM_END,
// Z_BUF_ERROR, the Adler-32 check and zlib's messages. ISA-L decodes a stream
// only on the path where its answers are zlib's: a plain zlib header with a
// 32 KiB window, Z_NO_FLUSH, input and room for output. Anything else, and any
// error ISA-L reports, hands the stream to zlib: the input ISA-L consumed so
// far is kept, zlib reads it again from the start, drops the output ISA-L has
// already delivered, and carries on in the caller's buffers, so the verdict
// and the message are zlib's. Damaged streams are rare; their cost does not
// matter. Deflate is in ZlibShimDeflate.cpp.

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

namespace {

// Input kept for a hand-over to zlib, at most: beyond it the stream's start is
// gone, and an ISA-L error gets the nearest of zlib's messages instead.
constexpr size_t kMaxKept = size_t{4} << 20;

enum class Mode { kStart, kIsal, kZlib, kEnded, kNoMemory };

struct Shim {
  z_stream zlib;
  inflate_state isal;
  Mode mode = Mode::kStart;
  int windowBits = 15;
  bool validate = true;
  // The input ISA-L consumed, for zlib to read again.
  unsigned char* kept = nullptr;
  size_t keptSize = 0;
  size_t keptCapacity = 0;
  bool keptAll = true;
  // During a hand-over: how far zlib has read the kept input, and how many
  // of its output bytes the caller already has from ISA-L.
  bool replaying = false;
  size_t replayed = 0;
  uLong delivered = 0;
  uLong discard = 0;
  // Bytes at the caller's next_in that ISA-L has already consumed.
  uInt owed = 0;
  // The output after which zlib would have read the last input byte given.
  uLong lastByteAt = 0;
};

Shim* ShimOf(z_streamp strm) {
  return strm == nullptr ? nullptr : reinterpret_cast<Shim*>(strm->state);
}

void* Allocate(z_streamp strm, size_t size) {
  return strm->zalloc(strm->opaque, 1, static_cast<uInt>(size));
}

void ReleaseKept(z_streamp strm, Shim* s) {
  if (s->kept != nullptr) strm->zfree(strm->opaque, s->kept);
  s->kept = nullptr;
  s->keptSize = s->keptCapacity = 0;
  s->keptAll = true;
}

// Keeps what ISA-L consumed. Past the limit the stream's start is given up
// rather than the stream; memory refused fails the stream, as zlib's own
// allocations do (false).
bool Keep(z_streamp strm, Shim* s, const unsigned char* data, size_t size) {
  if (!s->keptAll || size == 0) return true;
  if (s->keptSize + size > s->keptCapacity) {
    size_t capacity = std::max<size_t>(s->keptCapacity * 2, 64 * 1024);
    while (capacity < s->keptSize + size) capacity *= 2;
    if (capacity > kMaxKept) {
      ReleaseKept(strm, s);
      s->keptAll = false;
      return true;
    }
    auto* grown = static_cast<unsigned char*>(Allocate(strm, capacity));
    if (grown == nullptr) return false;
    if (s->keptSize != 0) std::memcpy(grown, s->kept, s->keptSize);
    if (s->kept != nullptr) strm->zfree(strm->opaque, s->kept);
    s->kept = grown;
    s->keptCapacity = capacity;
  }
  std::memcpy(s->kept + s->keptSize, data, size);
  s->keptSize += size;
  return true;
}

// A zlib header ISA-L reads as zlib does: deflate, a 32 KiB window that the
// stream's window bits allow, the check right and no preset dictionary.
bool PlainHeader(const Shim& s, const unsigned char* p) {
  const unsigned cmf = p[0], flg = p[1];
  if (((cmf << 8) | flg) % 31 != 0) return false;
  if ((cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) != 7) return false;
  if ((flg & 0x20) != 0) return false;
  return s.windowBits == 0 || s.windowBits == 15;
}

// zlib's message nearest to an ISA-L error, when zlib cannot read the stream
// again.
const char* NearestMessage(int isalError) {
  switch (isalError) {
    case ISAL_INVALID_BLOCK: return "invalid block type";
    case ISAL_INVALID_SYMBOL: return "invalid literal/length code";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    case ISAL_INCORRECT_CHECKSUM: return "incorrect data check";
    case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
    default: return "incorrect header check";
  }
}

// zlib on the caller's stream: first, during a hand-over, through the kept
// input with the output the caller already has dropped.
int RunZlib(z_streamp strm, Shim* s, int flush) {
  z_stream& z = s->zlib;
  unsigned char scratch[4096];
  bool progressed = false;
  for (;;) {
    const bool fromKept = s->replaying && s->replayed < s->keptSize;
    const bool toScratch = s->discard > 0;
    if (fromKept) {
      z.next_in = s->kept + s->replayed;
      z.avail_in = static_cast<uInt>(s->keptSize - s->replayed);
    } else {
      z.next_in = strm->next_in;
      z.avail_in = strm->avail_in;
    }
    if (toScratch) {
      z.next_out = scratch;
      z.avail_out = static_cast<uInt>(std::min<uLong>(s->discard, sizeof scratch));
    } else {
      z.next_out = strm->next_out;
      z.avail_out = strm->avail_out;
    }
    const bool plain = !fromKept && !toScratch;
    if (!plain && !fromKept && z.avail_in == 0) return Z_OK;
    const unsigned char* inBefore = z.next_in;
    const unsigned char* outBefore = z.next_out;
    const int result = inflate(&z, plain ? flush : Z_NO_FLUSH);
    const auto consumed = static_cast<uInt>(z.next_in - inBefore);
    const auto produced = static_cast<uInt>(z.next_out - outBefore);
    if (fromKept) {
      s->replayed += consumed;
    } else {
      strm->next_in += consumed;
      strm->avail_in -= consumed;
      strm->total_in += consumed;
    }
    if (toScratch) {
      s->discard -= produced;
    } else {
      strm->next_out += produced;
      strm->avail_out -= produced;
      strm->total_out += produced;
    }
    strm->msg = z.msg;
    strm->adler = z.adler;
    strm->data_type = z.data_type;
    // Progress made earlier in this call is what zlib, reading the whole
    // input at once, would have made in it.
    if (plain) return result == Z_BUF_ERROR && progressed ? Z_OK : result;
    if (result != Z_OK) return result;
    progressed = progressed || consumed != 0 || produced != 0;
    if (fromKept && s->replayed == s->keptSize) {
      // On into the caller's input even with its output full: zlib, given
      // it all at once, reads on to the end of the stream and its check.
      s->replaying = false;
      ReleaseKept(strm, s);
      continue;
    }
    if (!toScratch && strm->avail_out == 0) return Z_OK;
  }
}

// Hands the stream to zlib from its start. The caller's stream is as it was
// before the call that failed, so zlib reads that call's input itself.
int HandOver(z_streamp strm, Shim* s, int flush, int isalError) {
  s->mode = Mode::kZlib;
  // The owed bytes are still the caller's, and zlib reads them from there.
  if (s->keptAll) s->keptSize -= std::min<size_t>(s->owed, s->keptSize);
  s->owed = 0;
  if (!s->keptAll) {
    strm->msg = const_cast<char*>(NearestMessage(isalError));
    return isalError == ISAL_NEED_DICT ? Z_NEED_DICT : Z_DATA_ERROR;
  }
  const int reset = inflateReset2(&s->zlib, s->windowBits);
  if (reset != Z_OK) return reset;
  if (!s->validate) inflateValidate(&s->zlib, 0);
  s->replaying = true;
  s->replayed = 0;
  s->discard = s->delivered;
  return RunZlib(strm, s, flush);
}

// ISA-L takes all the input it is given and keeps the output that did not
// fit, where zlib leaves the input it has not used. libpng asks for more
// output only while input remains and reads the next chunk when none does, so
// while ISA-L holds output, the caller is told that the whole bytes ISA-L
// holds undecoded are still there ("owed"); the next call starts after them.
// The input's last byte is owed too until zlib would have read it: zlib
// decodes one symbol ahead of its output, so it takes a chunk's last byte as
// soon as its output reaches what the symbols before the first one with bits
// in that byte make (ISA-L is given that byte on its own to learn it; a
// stored block's byte counts once it is written). libpng then brings the next
// chunk, where zlib finds an error of it (the Adler-32's, say) while the rows
// are still being read. Otherwise, as zlib, everything is consumed, the check
// of a stream not yet whole included; at the stream's end the bytes ISA-L
// read past the Adler-32 are given back, as zlib never takes them.
int RunIsal(z_streamp strm, Shim* s, int flush) {
  const bool usual = flush == Z_NO_FLUSH && strm->avail_in != 0 && strm->avail_out != 0;
  if (!usual && s->keptAll) return HandOver(strm, s, flush, ISAL_DECOMP_OK);
  inflate_state& st = s->isal;
  const uInt owed = std::min(s->owed, strm->avail_in);
  unsigned char* in = strm->next_in + owed;
  const uInt avail = strm->avail_in - owed;
  st.next_in = in;
  st.avail_in = avail > 1 ? avail - 1 : 0;
  st.next_out = strm->next_out;
  st.avail_out = strm->avail_out;
  int result = avail > 1 ? isal_inflate(&st) : ISAL_DECOMP_OK;
  if (result == ISAL_DECOMP_OK && avail != 0 && st.avail_in == 0 &&
      st.block_state != ISAL_BLOCK_FINISH) {
    const bool storedByte = st.block_state == ISAL_BLOCK_TYPE0 && st.type0_block_len > 0;
    s->lastByteAt = s->delivered + static_cast<uLong>(st.next_out - strm->next_out) +
                    static_cast<uLong>(st.tmp_out_valid - st.tmp_out_processed) +
                    (storedByte ? 1 : 0);
    st.avail_in = 1;
  }
  if (result == ISAL_DECOMP_OK && (avail <= 1 || st.avail_in != 0)) result = isal_inflate(&st);
  if (result != ISAL_DECOMP_OK) return HandOver(strm, s, flush, result);
  const auto consumed = static_cast<uInt>(st.next_in - in);
  const auto produced = static_cast<uInt>(st.next_out - strm->next_out);
  if (!Keep(strm, s, in, consumed)) {
    s->mode = Mode::kNoMemory;
    return Z_MEM_ERROR;
  }
  const bool finished = st.block_state == ISAL_BLOCK_FINISH;
  const bool pending = st.tmp_out_valid > st.tmp_out_processed || st.copy_overflow_length > 0 ||
                       st.write_overflow_len > 0;
  const uInt held = static_cast<uInt>(st.read_in_length / 8);
  // zlib consumes everything it can use without room for output, the stream's
  // check included; it leaves input only while output is waiting.
  uInt hold = 0;
  if (finished) {
    hold = held;
  } else if (pending) {
    hold = held;
    if (hold == 0 && consumed == avail && s->delivered + produced < s->lastByteAt) hold = 1;
  }
  hold = std::min(hold, consumed + owed);
  s->owed = finished ? 0 : hold;
  const uInt left = avail - consumed + hold;
  const uInt taken = strm->avail_in - left;
  strm->next_in += taken;
  strm->avail_in = left;
  strm->total_in += taken;
  strm->next_out += produced;
  strm->avail_out -= produced;
  strm->total_out += produced;
  s->delivered += produced;
  if (finished) {
    // ISA-L checked the Adler-32 (ISAL_ZLIB): the stream is whole.
    s->mode = Mode::kEnded;
    ReleaseKept(strm, s);
    return Z_STREAM_END;
  }
  // zlib's answer to a call that could not finish, or made no progress.
  if (flush == Z_FINISH || (taken == 0 && produced == 0)) return Z_BUF_ERROR;
  return Z_OK;
}

void Restart(z_streamp strm, Shim* s) {
  ReleaseKept(strm, s);
  s->mode = Mode::kStart;
  s->replaying = false;
  s->replayed = 0;
  s->delivered = s->discard = 0;
  s->owed = 0;
  s->lastByteAt = 0;
  strm->total_in = strm->total_out = 0;
  strm->msg = Z_NULL;
}

}  // namespace

extern "C" {

#define NIVELLUM_ZSHIM __attribute__((visibility("hidden")))

NIVELLUM_ZSHIM int z_inflateInit2_(z_streamp strm, int windowBits, const char* version,
                                   int streamSize) {
  if (strm == nullptr || strm->zalloc == nullptr || strm->zfree == nullptr)
    return inflateInit2_(strm, windowBits, version, streamSize);
  strm->msg = Z_NULL;
  auto* s = static_cast<Shim*>(Allocate(strm, sizeof(Shim)));
  if (s == nullptr) return Z_MEM_ERROR;
  new (s) Shim();
  s->zlib.zalloc = strm->zalloc;
  s->zlib.zfree = strm->zfree;
  s->zlib.opaque = strm->opaque;
  s->zlib.next_in = Z_NULL;
  s->zlib.avail_in = 0;
  const int result = inflateInit2_(&s->zlib, windowBits, version, streamSize);
  if (result != Z_OK) {
    strm->msg = s->zlib.msg;
    strm->zfree(strm->opaque, s);
    return result;
  }
  s->windowBits = windowBits;
  strm->state = reinterpret_cast<internal_state*>(s);
  strm->total_in = strm->total_out = 0;
  strm->adler = 1;
  return Z_OK;
}

NIVELLUM_ZSHIM int z_inflate(z_streamp strm, int flush) {
  Shim* s = ShimOf(strm);
  if (s == nullptr) return Z_STREAM_ERROR;
  if (s->mode == Mode::kStart) {
    if (flush == Z_NO_FLUSH && s->validate && strm->avail_in >= 2 && strm->avail_out != 0 &&
        PlainHeader(*s, strm->next_in)) {
      isal_inflate_init(&s->isal);
      s->isal.crc_flag = ISAL_ZLIB;
      s->mode = Mode::kIsal;
    } else {
      s->mode = Mode::kZlib;
    }
  }
  switch (s->mode) {
    case Mode::kIsal: return RunIsal(strm, s, flush);
    case Mode::kEnded: return Z_STREAM_END;
    case Mode::kNoMemory: return Z_MEM_ERROR;
    default: return RunZlib(strm, s, flush);
  }
}

NIVELLUM_ZSHIM int z_inflateReset(z_streamp strm) {
  Shim* s = ShimOf(strm);
  if (s == nullptr) return Z_STREAM_ERROR;
  const int result = inflateReset(&s->zlib);
  if (result == Z_OK) Restart(strm, s);
  return result;
}

NIVELLUM_ZSHIM int z_inflateReset2(z_streamp strm, int windowBits) {
  Shim* s = ShimOf(strm);
  if (s == nullptr) return Z_STREAM_ERROR;
  const int result = inflateReset2(&s->zlib, windowBits);
  if (result != Z_OK) return result;
  s->windowBits = windowBits;
  s->validate = true;
  Restart(strm, s);
  return Z_OK;
}

NIVELLUM_ZSHIM int z_inflateValidate(z_streamp strm, int check) {
  Shim* s = ShimOf(strm);
  if (s == nullptr) return Z_STREAM_ERROR;
  const int result = inflateValidate(&s->zlib, check);
  // Without the check only zlib reads the stream.
  if (result == Z_OK) s->validate = check != 0;
  return result;
}

NIVELLUM_ZSHIM int z_inflateEnd(z_streamp strm) {
  Shim* s = ShimOf(strm);
  if (s == nullptr || strm->zfree == nullptr) return Z_STREAM_ERROR;
  inflateEnd(&s->zlib);
  ReleaseKept(strm, s);
  s->~Shim();
  strm->zfree(strm->opaque, s);
  strm->state = Z_NULL;
  return Z_OK;
}

// The checksums: zlib's own (deflate: ZlibShimDeflate.cpp).
NIVELLUM_ZSHIM uLong z_crc32(uLong crc, const Bytef* buf, uInt len) { return crc32(crc, buf, len); }
NIVELLUM_ZSHIM uLong z_adler32(uLong adler, const Bytef* buf, uInt len) {
  return adler32(adler, buf, len);
}

}  // extern "C"
