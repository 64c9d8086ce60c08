#pragma once

// The web build's stand-in for fontconfig: a page has no font configuration to
// ask, so the few calls the FreeType text engine makes are answered by
// FontLookupWeb.cpp with the one face the module carries. Only what the
// engine uses is declared, with fontconfig's names and meanings.

using FcChar8 = unsigned char;
using FcBool = int;
constexpr FcBool FcFalse = 0;
constexpr FcBool FcTrue = 1;

enum FcResult { FcResultMatch, FcResultNoMatch, FcResultTypeMismatch, FcResultNoId };
enum FcMatchKind { FcMatchPattern, FcMatchFont, FcMatchScan };

struct FcPattern;
struct FcConfig;

#define FC_FAMILY "family"
#define FC_WEIGHT "weight"
#define FC_SLANT "slant"
#define FC_FILE "file"
#define FC_INDEX "index"
#define FC_EMBOLDEN "embolden"
#define FC_WEIGHT_REGULAR 80
#define FC_WEIGHT_BOLD 200
#define FC_SLANT_ROMAN 0
#define FC_SLANT_ITALIC 100

FcConfig* FcInitLoadConfigAndFonts();
void FcConfigDestroy(FcConfig* config);
FcPattern* FcPatternCreate();
void FcPatternDestroy(FcPattern* pattern);
FcBool FcPatternAddString(FcPattern* pattern, const char* object, const FcChar8* value);
FcBool FcPatternAddInteger(FcPattern* pattern, const char* object, int value);
FcBool FcConfigSubstitute(FcConfig* config, FcPattern* pattern, FcMatchKind kind);
void FcDefaultSubstitute(FcPattern* pattern);
FcPattern* FcFontMatch(FcConfig* config, FcPattern* pattern, FcResult* result);
FcResult FcPatternGetString(const FcPattern* pattern, const char* object, int n, FcChar8** value);
FcResult FcPatternGetInteger(const FcPattern* pattern, const char* object, int n, int* value);
FcResult FcPatternGetBool(const FcPattern* pattern, const char* object, int n, FcBool* value);
