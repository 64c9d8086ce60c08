#pragma once

#include <string>

#include "app/CardMagnification.h"
#include "platform/Graphics.h"

namespace nivellum {

// The text of a patch label: the level right-aligned in three characters, two
// spaces on either side; level 0 is written as the digit 0.
std::string TestCardLabel(int level);

// Draws the grey-level test card into bitmap, whatever its size: the left half
// black with patches 0 to 31, the right half white with patches 255 down to
// 224. Leaves the canvas font bold at 10 points. Meant for an 8-bit bitmap with
// the identity grey palette, where every level lands on its own index.
void DrawTestCard(TBitmap& bitmap);

// The label font of the card at dpi, as the text engine measures it.
TCardLabelMetrics MeasureCardLabels(int dpi);

// How the card is drawn and magnified on a screen of screenDpi, measured with
// the card's own label font; unmagnified at screenDpi when the font cannot be
// had.
TCardMagnification CardMagnificationFor(double screenDpi);

}  // namespace nivellum
