// A resave keeps the caller's texts: each text chunk of the read comes back in
// its own chunk type with its bytes (tEXt, zTXt, iTXt with language tag and
// translated keyword), each keyword a member text owns is written once, and a
// key with '=' survives edits of FTextList, and a value given to an iTXt chunk
// goes in as UTF-8, as that chunk must hold. Checked on the chunks of the
// file, by libpng driven directly and by Pillow, not by our reader.

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "PngTestSupport.h"
#include "png/PngImage.h"

using namespace nivellum;
using namespace pngtest;

namespace {

Bytes Zlib(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  Bytes packed(size);
  if (compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), 9) != Z_OK)
    throw std::runtime_error("compress2 failed");
  packed.resize(size);
  return packed;
}

Bytes CompressedText(const std::string& key, const std::string& text) {
  return Chunk("zTXt", Cat({Str(key), Bytes{0, 0}, Zlib(text)}));
}

Bytes InternationalText(const std::string& key, const std::string& language,
                        const std::string& translatedKey, const std::string& text) {
  return Chunk("iTXt", Cat({Str(key), Bytes{0, 0, 0}, Str(language), Bytes{0}, Str(translatedKey),
                            Bytes{0}, Str(text)}));
}

// A 2 x 2 RGB picture with the given chunks before its image data.
Bytes PictureWith(const std::vector<Bytes>& texts) {
  std::vector<Bytes> chunks{Ihdr(2, 2, 8, 2)};
  chunks.insert(chunks.end(), texts.begin(), texts.end());
  chunks.push_back(IdatOf({Bytes(6, 40), Bytes(6, 90)}));
  chunks.push_back(Iend());
  return PngFile(chunks);
}

std::vector<ChunkInfo> TextChunks(const Bytes& file) {
  std::vector<ChunkInfo> texts;
  for (const ChunkInfo& chunk : ParseChunks(file))
    if (chunk.type == "tEXt" || chunk.type == "zTXt" || chunk.type == "iTXt")
      texts.push_back(chunk);
  return texts;
}

Bytes Resave(const Bytes& file, const std::function<void(TPngImage&)>& before = {},
             const std::function<void(TPngImage&)>& after = {}) {
  TPngImage image;
  if (before) before(image);
  Load(image, file);
  if (after) after(image);
  return Write(image);
}

// ---------------------------------------------------------------------------
// Each chunk type comes back as itself.

struct KeptCase {
  const char* name;
  Bytes chunk;
  bool sameBytes;  // stored uncompressed, so the data must match byte for byte
  Texts texts;     // what libpng reads from it
};

const KeptCase kKept[] = {
    // "café" in UTF-8, but a tEXt chunk is Latin-1: "cafÃ©".
    {"Latin1TextThatLooksLikeUtf8",
     Text("Comment", "caf\xC3\xA9"),
     true,
     {{"Comment", "caf\xC3\xA9"}}},
    {"Latin1TextWithHighBytes", Text("Author", "J\xF6rg"), true, {{"Author", "J\xF6rg"}}},
    {"CompressedText",
     CompressedText("Description", "squeezed words, squeezed words"),
     false,
     {{"Description", "squeezed words, squeezed words"}}},
    {"InternationalTextWithLanguageAndTranslatedKey",
     InternationalText("Title", "de-DE", "Titel",
                       "Gr\xC3\xBC\xC3\x9F"
                       "e"),
     true,
     {{"Title",
       "Gr\xC3\xBC\xC3\x9F"
       "e"}}},
    {"InternationalTextWithoutLanguage",
     InternationalText("Comment", "", "", "plain"),
     true,
     {{"Comment", "plain"}}},
};

class PngResaveKeepsTheChunk : public testing::TestWithParam<KeptCase> {};

TEST_P(PngResaveKeepsTheChunk, OfTheSameTypeAndContent) {
  const KeptCase& c = GetParam();
  const ChunkInfo original = ParseChunks(PictureWith({c.chunk})).at(1);
  const Bytes saved = Resave(PictureWith({c.chunk}));
  const std::vector<ChunkInfo> texts = TextChunks(saved);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].type, original.type);
  if (c.sameBytes) EXPECT_EQ(texts[0].data, original.data);
  const Decoded decoded = PlainDecode(saved);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.texts, c.texts);
}

INSTANTIATE_TEST_SUITE_P(Cases, PngResaveKeepsTheChunk, testing::ValuesIn(kKept),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// One chunk per keyword a member text owns.

struct OwnedCase {
  const char* name;
  std::vector<Bytes> chunks;
  std::function<void(TPngImage&)> before, after;
  Texts texts;
};

const OwnedCase kOwned[] = {
    {"SoftwareSetBeforeTheRead",
     {Text("Software", "their tool"), Text("Comment", "c")},
     [](TPngImage& image) { image.SetSoftware("our tool"); },
     {},
     {{"Software", "our tool"}, {"Comment", "c"}}},
    {"SoftwareSetBeforeAReadWithoutOne",
     {Text("Comment", "c")},
     [](TPngImage& image) { image.SetSoftware("our tool"); },
     {},
     {{"Comment", "c"}, {"Software", "our tool"}}},
    {"TwoTitlesInTheFile",
     {Text("Title", "first"), Text("Comment", "c"), Text("Title", "second")},
     {},
     {},
     {{"Title", "second"}, {"Comment", "c"}}},
    {"TitleChangedAfterTheReadKeepsItsChunkType",
     {InternationalText("Title", "fr", "Titre", "ancien"), Text("Comment", "c")},
     {},
     [](TPngImage& image) { image.SetTitle("nouveau"); },
     {{"Title", "nouveau"}, {"Comment", "c"}}},
    {"TitleEmptiedAfterTheRead",
     {Text("Title", "gone"), Text("Comment", "c")},
     {},
     [](TPngImage& image) { image.SetTitle(""); },
     {{"Comment", "c"}}},
};

class PngResaveMemberTexts : public testing::TestWithParam<OwnedCase> {};

TEST_P(PngResaveMemberTexts, AreWrittenOncePerKeyword) {
  const OwnedCase& c = GetParam();
  const Bytes saved = Resave(PictureWith(c.chunks), c.before, c.after);
  const Decoded decoded = PlainDecode(saved);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.texts, c.texts);
}

INSTANTIATE_TEST_SUITE_P(Cases, PngResaveMemberTexts, testing::ValuesIn(kOwned),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PngResaveMemberTexts, AChangedInternationalTitleStaysInternational) {
  const Bytes saved = Resave(PictureWith({InternationalText("Title", "fr", "Titre", "ancien")}), {},
                             [](TPngImage& image) { image.SetTitle("nouveau"); });
  const std::vector<ChunkInfo> texts = TextChunks(saved);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].type, "iTXt");
  EXPECT_EQ(
      texts[0].data,
      ParseChunks(PictureWith({InternationalText("Title", "fr", "Titre", "nouveau")})).at(1).data);
}

// ---------------------------------------------------------------------------
// Keys with '=' and edits of FTextList.

// TStringList has no Insert or Delete: the edits work on the lines, which
// then replace the list's.
struct EditCase {
  const char* name;
  std::function<void(std::vector<std::string>&)> edit;
  Texts texts;
};

const EditCase kEdits[] = {
    {"LineAppended",
     [](std::vector<std::string>& lines) { lines.push_back("New=1"); },
     {{"a=b", "c=d"}, {"Comment", "x"}, {"New", "1"}}},
    {"OtherLineDeleted",
     [](std::vector<std::string>& lines) { lines.erase(lines.begin() + 1); },
     {{"a=b", "c=d"}}},
    {"ValueOfTheKeyWithEqualsChanged",
     [](std::vector<std::string>& lines) { lines[0] = "a=b=e=f"; },
     {{"a=b", "e=f"}, {"Comment", "x"}}},
    {"LineInsertedBefore",
     [](std::vector<std::string>& lines) { lines.insert(lines.begin(), "First=0"); },
     {{"First", "0"}, {"a=b", "c=d"}, {"Comment", "x"}}},
    {"LinesSwapped",
     [](std::vector<std::string>& lines) { std::swap(lines[0], lines[1]); },
     {{"Comment", "x"}, {"a=b", "c=d"}}},
};

class PngResaveEditedList : public testing::TestWithParam<EditCase> {};

TEST_P(PngResaveEditedList, KeepsKeysWithEqualsSigns) {
  const EditCase& c = GetParam();
  const Bytes saved =
      Resave(PictureWith({Text("a=b", "c=d"), Text("Comment", "x")}), {}, [&c](TPngImage& image) {
        std::vector<std::string> lines(image.FTextList->begin(), image.FTextList->end());
        c.edit(lines);
        image.FTextList->Clear();
        for (const std::string& line : lines) image.FTextList->Add(line);
      });
  const Decoded decoded = PlainDecode(saved);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.texts, c.texts);
}

INSTANTIATE_TEST_SUITE_P(Cases, PngResaveEditedList, testing::ValuesIn(kEdits),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The encoding a text's chunk holds: Latin-1 in tEXt and zTXt, UTF-8 in iTXt.
// The library's own texts are Latin-1 ("caf\xE9"); a value that already is
// UTF-8 ("caf\xC3\xA9", as a read of an iTXt chunk gives it) stays as it is.

Bytes CompressedInternationalText(const std::string& key, const std::string& language,
                                  const std::string& translatedKey, const std::string& text) {
  return Chunk("iTXt", Cat({Str(key), Bytes{0, 1, 0}, Str(language), Bytes{0}, Str(translatedKey),
                            Bytes{0}, Zlib(text)}));
}

// Replaces the value of FTextList's first line with the key.
std::function<void(TPngImage&)> EditLine(const std::string& key, const std::string& value) {
  return [key, value](TPngImage& image) {
    std::vector<std::string> lines(image.FTextList->begin(), image.FTextList->end());
    for (std::string& line : lines)
      if (line.compare(0, key.size() + 1, key + "=") == 0) {
        line = key + "=" + value;
        break;
      }
    image.FTextList->Clear();
    for (const std::string& line : lines) image.FTextList->Add(line);
  };
}

struct EncodingCase {
  const char* name;
  Bytes chunk;                           // the one text chunk of the file read
  std::function<void(TPngImage&)> edit;  // after the read
  Bytes expected;                        // the text chunk the resave must hold
  bool sameBytes;                        // uncompressed: the data byte for byte
};

const EncodingCase kEncodings[] = {
    {"Latin1TitleIntoAnInternationalTitle",
     InternationalText("Title", "fr", "Titre", "ancien"),
     [](TPngImage& image) { image.SetTitle("caf\xE9"); },
     InternationalText("Title", "fr", "Titre", "caf\xC3\xA9"), true},
    {"Utf8TitleIntoAnInternationalTitle",
     InternationalText("Title", "fr", "Titre", "ancien"),
     [](TPngImage& image) { image.SetTitle("caf\xC3\xA9"); },
     InternationalText("Title", "fr", "Titre", "caf\xC3\xA9"), true},
    {"Latin1AuthorIntoACompressedInternationalAuthor",
     CompressedInternationalText("Author", "de", "Autor", "niemand"),
     [](TPngImage& image) { image.SetAuthor("J\xF6rg"); },
     CompressedInternationalText("Author", "de", "Autor", "J\xC3\xB6rg"), false},
    {"Latin1LineIntoAnInternationalComment",
     InternationalText("Comment", "de", "Kommentar", "alt"), EditLine("Comment", "gr\xFC\xDF"),
     InternationalText("Comment", "de", "Kommentar", "gr\xC3\xBC\xC3\x9F"), true},
    {"Latin1LineIntoAText",
     Text("Comment", "alt"), EditLine("Comment", "gr\xFC\xDF"),
     Text("Comment", "gr\xFC\xDF"), true},
    {"Latin1TitleIntoACompressedText",
     CompressedText("Title", "alt"), [](TPngImage& image) { image.SetTitle("caf\xE9"); },
     CompressedText("Title", "caf\xE9"), false},
};

class PngResaveTextEncoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(PngResaveTextEncoding, IsTheOneItsChunkHolds) {
  const EncodingCase& c = GetParam();
  const Bytes saved = Resave(PictureWith({c.chunk}), {}, c.edit);
  const std::vector<ChunkInfo> texts = TextChunks(saved);
  ASSERT_EQ(texts.size(), 1u);
  const ChunkInfo expected = ParseChunks(PictureWith({c.expected})).at(1);
  EXPECT_EQ(texts[0].type, expected.type);
  if (c.sameBytes) EXPECT_EQ(texts[0].data, expected.data);
  // libpng's reading of the expected chunk, whatever its compressed bytes.
  const Decoded want = PlainDecode(PictureWith({c.expected}));
  const Decoded got = PlainDecode(saved);
  ASSERT_TRUE(want.ok && got.ok) << want.error << got.error;
  EXPECT_EQ(got.texts, want.texts);
}

INSTANTIATE_TEST_SUITE_P(Cases, PngResaveTextEncoding, testing::ValuesIn(kEncodings),
                         [](const auto& info) { return std::string(info.param.name); });

// Pillow, which refuses an iTXt chunk whose text is not UTF-8, reads the
// edited title as the characters the program gave.
TEST(PngResaveTextEncoding, PillowReadsTheEditedInternationalTitle) {
  const Bytes saved = Resave(PictureWith({InternationalText("Title", "fr", "Titre", "ancien")}), {},
                             [](TPngImage& image) { image.SetTitle("caf\xE9 cr\xE8me"); });
  const std::string path = TempDir() + "/edited-title.png";
  WriteFile(path, saved);
  int exitCode = -1;
  const std::string output = RunPython(
      "from PIL import Image\n"
      "im = Image.open('" + path + "')\n"
      "t = im.text.get('Title')\n"
      "print(ascii(t), t.lang, t.tkey)\n",
      exitCode);
  ASSERT_EQ(exitCode, 0) << output;
  EXPECT_EQ(output, "'caf\\xe9 cr\\xe8me' fr Titre\n");
}

// ---------------------------------------------------------------------------
// An edited line keeps the chunk of the read's text whose key it starts with
// (the longest such key, then '='): its type, and an iTXt's language and
// translated keyword.

struct EditedLineCase {
  const char* name;
  std::vector<Bytes> chunks;
  size_t line;                     // the line of FTextList replaced
  std::string edited;              // by this
  std::vector<std::string> types;  // the text chunks written, in order
  Texts texts;                     // what libpng reads from them
};

const EditedLineCase kEditedLines[] = {
    {"InternationalTextStaysInternational",
     {InternationalText("Comment", "fr", "Commentaire", "ancien"), Text("Source", "s")},
     0,
     "Comment=nouveau",
     {"iTXt", "tEXt"},
     {{"Comment", "nouveau"}, {"Source", "s"}}},
    {"CompressedTextStaysCompressed",
     {Text("Source", "s"), CompressedText("Legal", "many words, many words")},
     1,
     "Legal=other words, other words",
     {"tEXt", "zTXt"},
     {{"Source", "s"}, {"Legal", "other words, other words"}}},
    // "Cam" is a prefix of "Cam=era": the edit belongs to the longer key.
    {"LongerOfTwoKeysThatStartTheLine",
     {Text("Cam", "1"), InternationalText("Cam=era", "en", "Camera", "old")},
     1,
     "Cam=era=new",
     {"tEXt", "iTXt"},
     {{"Cam", "1"}, {"Cam=era", "new"}}},
    // "Cam" starts "Camera=2" but is not followed by '=': a new key in tEXt.
    {"KeyThatIsOnlyAPrefixOfTheLinesKey",
     {InternationalText("Cam", "en", "Camera", "1")},
     0,
     "Camera=2",
     {"tEXt"},
     {{"Camera", "2"}}},
};

class PngResaveEditedLine : public testing::TestWithParam<EditedLineCase> {};

TEST_P(PngResaveEditedLine, KeepsTheChunkOfItsKey) {
  const EditedLineCase& c = GetParam();
  const Bytes saved = Resave(PictureWith(c.chunks), {}, [&c](TPngImage& image) {
    std::vector<std::string> lines(image.FTextList->begin(), image.FTextList->end());
    ASSERT_LT(c.line, lines.size());
    lines[c.line] = c.edited;
    image.FTextList->Clear();
    for (const std::string& line : lines) image.FTextList->Add(line);
  });
  std::vector<std::string> types;
  for (const ChunkInfo& chunk : TextChunks(saved)) types.push_back(chunk.type);
  EXPECT_EQ(types, c.types);
  const Decoded decoded = PlainDecode(saved);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.texts, c.texts);
}

INSTANTIATE_TEST_SUITE_P(Cases, PngResaveEditedLine, testing::ValuesIn(kEditedLines),
                         [](const auto& info) { return std::string(info.param.name); });

// The language tag and translated keyword are the read's, byte for byte.
TEST(PngResaveEditedLine, InternationalChunkIsTheReadsWithTheNewText) {
  const Bytes saved = Resave(PictureWith({InternationalText("Comment", "fr", "Commentaire", "a")}),
                             {}, [](TPngImage& image) {
                               image.FTextList->Clear();
                               image.FTextList->Add("Comment=b");
                             });
  const std::vector<ChunkInfo> texts = TextChunks(saved);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].data,
            ParseChunks(PictureWith({InternationalText("Comment", "fr", "Commentaire", "b")}))
                .at(1)
                .data);
}

}  // namespace
