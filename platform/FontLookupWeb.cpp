// The web build's font lookup: every face the text engine asks for resolves
// to the label face embedded in the module, DejaVu Sans Bold, the face the
// Linux program's "MS Shell Dlg 2" bold resolves to on Debian. A pattern only
// needs to exist; what it asks for does not change the answer.

#include <fontconfig/fontconfig.h>

#include <cstring>

struct FcPattern {
  bool Matched = false;
};
struct FcConfig {};

namespace {

// Where the web build's link step places the font (--embed-file).
constexpr char kEmbeddedFace[] = "/fonts/DejaVuSans-Bold.ttf";

}  // namespace

FcConfig* FcInitLoadConfigAndFonts() {
  return new FcConfig;
}

void FcConfigDestroy(FcConfig* config) {
  delete config;
}

FcPattern* FcPatternCreate() {
  return new FcPattern;
}

void FcPatternDestroy(FcPattern* pattern) {
  delete pattern;
}

FcBool FcPatternAddString(FcPattern*, const char*, const FcChar8*) {
  return FcTrue;
}

FcBool FcPatternAddInteger(FcPattern*, const char*, int) {
  return FcTrue;
}

FcBool FcConfigSubstitute(FcConfig*, FcPattern*, FcMatchKind) {
  return FcTrue;
}

void FcDefaultSubstitute(FcPattern*) {}

FcPattern* FcFontMatch(FcConfig*, FcPattern*, FcResult* result) {
  *result = FcResultMatch;
  auto* match = new FcPattern;
  match->Matched = true;
  return match;
}

FcResult FcPatternGetString(const FcPattern* pattern, const char* object, int n, FcChar8** value) {
  if (!pattern->Matched || n != 0 || std::strcmp(object, FC_FILE) != 0) return FcResultNoMatch;
  // fontconfig hands out its own storage as unsigned text; so does this.
  *value = reinterpret_cast<FcChar8*>(const_cast<char*>(kEmbeddedFace));
  return FcResultMatch;
}

FcResult FcPatternGetInteger(const FcPattern* pattern, const char* object, int n, int* value) {
  if (!pattern->Matched || n != 0 || std::strcmp(object, FC_INDEX) != 0) return FcResultNoMatch;
  *value = 0;
  return FcResultMatch;
}

FcResult FcPatternGetBool(const FcPattern* pattern, const char* object, int n, FcBool* value) {
  // The face is bold itself: no synthetic emboldening.
  if (!pattern->Matched || n != 0 || std::strcmp(object, FC_EMBOLDEN) != 0) return FcResultNoMatch;
  *value = FcFalse;
  return FcResultMatch;
}
