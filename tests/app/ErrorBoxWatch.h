#pragma once

// Plays the user of a window that runs on Qt's offscreen platform: answers the
// application's error boxes with OK, noting caption and text, and once the
// main form is on screen with no box open, notes what it shows and closes it.

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <functional>
#include <string>
#include <utility>

#include "platform/forms/Forms.h"

namespace nivellum::testsupport {

class ErrorBoxWatch {
 public:
  // Starts watching; Application must be initialized. image gives the
  // control to look at once the form is up.
  explicit ErrorBoxWatch(std::function<TImage*()> image) : FImage(std::move(image)) {
    FTimer.setInterval(5);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Look(); });
    FTimer.start();
  }

  // One line per box: "caption | text".
  std::string Boxes;
  // What the main form showed once it was up: "shown 1, picture empty 1".
  std::string Shown = "never shown";

 private:
  void Look() {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      Boxes += box->windowTitle().toStdString() + " | " + box->text().toStdString() + "\n";
      box->accept();
      return;
    }
    TForm* form = Application->GetMainForm();
    if (form == nullptr || !form->GetVisible()) return;
    const TGraphic* graphic = FImage()->Picture().GetGraphic();
    Shown = "shown 1, picture empty " + std::to_string(graphic == nullptr || graphic->GetEmpty());
    FTimer.stop();
    form->Close();
  }

  std::function<TImage*()> FImage;
  QTimer FTimer;
};

}  // namespace nivellum::testsupport
