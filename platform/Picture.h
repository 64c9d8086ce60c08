#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/Export.h"

#include "platform/Graphics.h"

namespace nivellum {

struct TFileFormat {
  std::string Extension;    // lower case, without the dot
  std::string Description;
  const TGraphicClass* GraphicClass;
};

// Holds one graphic of any registered class. The picture-format registry is
// one table of {extension, description, class}; lookups ignore case and take
// the first entry that matches.
class NIVELLUM_API TPicture : public TObject {
 public:
  TPicture();
  ~TPicture() override;

  TGraphic* GetGraphic() const { return FGraphic.get(); }
  // Keeps a copy: a new graphic of the same class, assigned from graphic.
  // nullptr clears the picture.
  void SetGraphic(const TGraphic* graphic);
  // The graphic as a bitmap; replaces a graphic of another class with an empty
  // TBitmap.
  TBitmap& Bitmap();
  int GetWidth() const;
  int GetHeight() const;

  // Makes a graphic of the class registered for the file's extension and
  // loads the file into it. EInvalidGraphic "Unknown picture file extension
  // (.%s)" when none is.
  void LoadFromFile(const std::string& fileName);
  void SaveToFile(const std::string& fileName);

  TNotifyEvent OnChange;

  // Appends an entry; the extension is stored in lower case.
  static void RegisterFileFormat(const std::string& extension, const std::string& description,
                                 const TGraphicClass& graphicClass);
  // Withdraws every entry of graphicClass and of classes derived from it.
  static void UnregisterGraphicClass(const TGraphicClass& graphicClass);
  static std::vector<TFileFormat> FileFormats();
  // nullptr when no entry matches; the extension may carry a leading dot.
  static const TGraphicClass* FindGraphicClass(const std::string& extension);

 private:
  void Changed();
  std::unique_ptr<TGraphic> FGraphic;
};

}  // namespace nivellum
