// consumer INPUT.png OUTPUT.bmp: loads the PNG through the picture-format
// registry and draws it into a bitmap saved as BMP.
#include "bitmap/BMPExtImage.h"
#include "platform/Picture.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  nivellum::TPicture picture;
  picture.LoadFromFile(argv[1]);
  nivellum::TExtBitmap bitmap;
  bitmap.SetPixelFormat(nivellum::TPixelFormat::pf24bit);
  bitmap.SetSize(picture.GetWidth(), picture.GetHeight());
  bitmap.Canvas().Draw(0, 0, *picture.GetGraphic());
  bitmap.SaveToFile(argv[2]);
  return 0;
}
