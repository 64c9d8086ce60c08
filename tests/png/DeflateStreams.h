#pragma once

// Deflate streams built bit by bit (RFC 1950/1951), for cases no compressor
// writes: Huffman codes with bit patterns left over, repeats past the end,
// symbols outside the alphabet. Each stream carries the Adler-32 of what its
// tokens decode to, so that a decoder that reads past a fault to the end
// reports success.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace deflatetest {

using Bytes = std::vector<unsigned char>;

// What a block holds: literal bytes, matches, and symbols or bits written as
// they are (for codes the block's tables leave unused).
struct Token {
  enum Kind { kLiteral, kMatch, kLitLenSymbol, kDistanceSymbol, kBits } kind;
  unsigned a = 0, b = 0;
};
Token Literal(unsigned byte);
Token Match(unsigned length, unsigned distance);
// A literal/length or distance symbol written with the block's code for it,
// whatever the alphabet says (no extra bits).
Token LitLenSymbol(unsigned symbol);
Token DistanceSymbol(unsigned symbol);
// value's n low bits, first bit first, as a Huffman code is written.
Token CodeBits(unsigned value, unsigned n);
std::vector<Token> Literals(const Bytes& bytes);

// A dynamic block's header. lit and dist are the code lengths as sent (HLIT
// and HDIST follow from their sizes); codeLengths are the code-length code's
// lengths by symbol (0..18); sequence, when given, replaces the plain run of
// code-length symbols (each with its extra bits' value).
struct Dynamic {
  std::vector<unsigned> lit, dist;
  std::vector<unsigned> codeLengths;
  std::optional<std::vector<std::pair<unsigned, unsigned>>> sequence;
};
// A code-length code that is complete over all 19 symbols.
std::vector<unsigned> FullCodeLengthCode();

struct Block {
  enum Type { kStored, kFixed, kDynamic, kReserved } type;
  std::vector<Token> tokens;  // stored: literals only
  Dynamic header;
  bool badStoredLength = false;  // NLEN not LEN's complement
  bool endOfBlock = true;
};

// A zlib stream: header (32 KiB window), the blocks (the last one final), the
// Adler-32 of the tokens' output.
Bytes ZlibStream(const std::vector<Block>& blocks);
// What the tokens decode to (matches copied from the output so far).
Bytes Output(const std::vector<Block>& blocks);

}  // namespace deflatetest
