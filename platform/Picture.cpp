/*
 * Holds a single owned graphic and passes its change events on, and keeps the process-wide table
 * that ties file extensions to graphic classes. SetGraphic, Bitmap and LoadFromFile each finish
 * the new graphic, hook its OnChange and then put it in FGraphic, so listeners hear one Changed
 * per replacement. LoadFromFile picks the class through FindGraphicClass, so a format must be
 * registered before its files can load. The table is reached through TheRegistry, under its mutex.
 */
#include "platform/Picture.h"

#include <algorithm>
#include <mutex>

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"

namespace nivellum {

namespace {

// Built on first use: formats register from other libraries' start-up code,
// whose order against this file's statics is not fixed.
struct Registry {
  std::mutex Mutex;
  std::vector<TFileFormat> Formats;
};

// Never destroyed, so that unregistering from shutdown code stays safe.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string WithoutDot(const std::string& extension) {
  return !extension.empty() && extension.front() == '.' ? extension.substr(1) : extension;
}

// The text after the last dot of the file name's last component.
std::string ExtensionOf(const std::string& fileName) {
  const size_t slash = fileName.find_last_of('/');
  const size_t dot = fileName.find_last_of('.');
  // A dot before the last slash belongs to a directory: "a.d/file" has no extension,
  // "a.d/b.tar.gz" has "gz".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return fileName.substr(dot + 1);
}

}  // namespace

TPicture::TPicture() = default;
TPicture::~TPicture() = default;

void TPicture::SetGraphic(const TGraphic* graphic) {
  // The copy is complete before FGraphic changes, so a throw keeps the old graphic, and passing
  // the picture's own graphic works.
  std::unique_ptr<TGraphic> copy;
  if (graphic != nullptr) {
    const TGraphicClass& graphicClass = graphic->ClassType();
    if (graphicClass.Create == nullptr) {
      throw EInvalidGraphic(std::string("Cannot create a ") + graphicClass.ClassName);
    }
    copy = graphicClass.Create();
    copy->Assign(graphic);
    // Hooked after Assign, so that filling the copy does not raise Changed.
    copy->OnChange = [this](TObject*) { Changed(); };
  }
  FGraphic = std::move(copy);
  Changed();
}

TBitmap& TPicture::Bitmap() {
  // A bitmap, or a graphic of a class derived from it, is kept as it is, without a change event.
  // The reference lasts until the graphic is replaced.
  if (FGraphic == nullptr || !FGraphic->ClassType().InheritsFrom(TBitmap::StaticClass())) {
    auto bitmap = std::make_unique<TBitmap>();
    bitmap->OnChange = [this](TObject*) { Changed(); };
    FGraphic = std::move(bitmap);
    Changed();
  }
  return static_cast<TBitmap&>(*FGraphic);
}

int TPicture::GetWidth() const {
  return FGraphic != nullptr ? FGraphic->GetWidth() : 0;
}

int TPicture::GetHeight() const {
  return FGraphic != nullptr ? FGraphic->GetHeight() : 0;
}

void TPicture::LoadFromFile(const std::string& fileName) {
  const std::string extension = ExtensionOf(fileName);
  const TGraphicClass* graphicClass = FindGraphicClass(extension);
  if (graphicClass == nullptr) throw EInvalidGraphic(Format(SUnknownExtension, extension));
  if (graphicClass->Create == nullptr) {
    throw EInvalidGraphic(std::string("Cannot create a ") + graphicClass->ClassName);
  }
  // Load into a new graphic first, so that a failed load keeps the old one.
  std::unique_ptr<TGraphic> graphic = graphicClass->Create();
  graphic->LoadFromFile(fileName);
  graphic->OnChange = [this](TObject*) { Changed(); };
  FGraphic = std::move(graphic);
  Changed();
}

void TPicture::SaveToFile(const std::string& fileName) {
  if (FGraphic != nullptr) FGraphic->SaveToFile(fileName);
}

void TPicture::Changed() {
  if (OnChange) OnChange(this);
}

void TPicture::RegisterFileFormat(const std::string& extension, const std::string& description,
                                  const TGraphicClass& graphicClass) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.Mutex);
  // Only the address of graphicClass is kept, so it must outlive the entry. Duplicates are not
  // rejected; the earlier entry wins in FindGraphicClass.
  registry.Formats.push_back({Lower(WithoutDot(extension)), description, &graphicClass});
}

void TPicture::UnregisterGraphicClass(const TGraphicClass& graphicClass) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.Mutex);
  std::erase_if(registry.Formats, [&](const TFileFormat& format) {
    return format.GraphicClass->InheritsFrom(graphicClass);
  });
}

std::vector<TFileFormat> TPicture::FileFormats() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.Mutex);
  // Returns a copy made under the lock, so callers can walk it while others register.
  return registry.Formats;
}

const TGraphicClass* TPicture::FindGraphicClass(const std::string& extension) {
  const std::string wanted = Lower(WithoutDot(extension));
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.Mutex);
  for (const TFileFormat& format : registry.Formats) {
    if (format.Extension == wanted) return format.GraphicClass;
  }
  return nullptr;
}

}  // namespace nivellum
