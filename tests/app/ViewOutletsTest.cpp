// The small controls both views of the preferences window are built from:
// the motion and sound meters, and sliders that show their value.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QLineEdit>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/ViewOutlets.h"
#include "app/ViewSteps.h"
#include "tests/app/AppFixture.h"

namespace {

// The share of the meter's inside (its frame left out) lit green.
double LitShare(const QImage& image) {
  int lit = 0, all = 0;
  for (int y = 3; y < image.height() - 3; ++y) {
    for (int x = 3; x < image.width() - 3; ++x, ++all) {
      const QColor c = image.pixelColor(x, y);
      if (c.green() > c.red() + 60 && c.green() > c.blue() + 60) ++lit;
    }
  }
  return all == 0 ? 0.0 : static_cast<double>(lit) / all;
}

TEST(ViewOutlets, LevelMetersShowAFramedEmptyGrooveOrALitBar) {
  QWidget parent;
  QProgressBar* meter = NewLevelMeter(&parent);
  const QImage empty = meter->grab().toImage();
  ASSERT_FALSE(empty.isNull());
  const QColor inside = empty.pixelColor(empty.width() / 2, empty.height() / 2);
  // Empty, it is no white field to type in: its inside is neither the
  // colour of a text field nor that of its frame, and nothing is lit.
  QLineEdit field;
  EXPECT_NE(inside, field.palette().color(QPalette::Base));
  EXPECT_NE(inside, empty.pixelColor(0, empty.height() / 2));
  EXPECT_EQ(LitShare(empty), 0.0);
  // Full, most of it is lit.
  meter->setValue(1);
  EXPECT_GT(LitShare(meter->grab().toImage()), 0.5);
}

TEST(ViewOutlets, SlidersShowTheirValueAndWhereTheyAreDragged) {
  QWidget parent;
  ValueSlider* slider = NewSlider(&parent);
  slider->setRange(500, 5000);
  EXPECT_GE(slider->ValueLabel()->minimumWidth(), slider->ValueLabel()->fontMetrics().horizontalAdvance("5000"));
  SetValueQuietly(slider, 1200);  // as the window loads a camera
  EXPECT_EQ(slider->ValueLabel()->text().toStdString(), "1200");

  // While dragged, the label follows the knob; the value changes (and is
  // saved) only when the user lets go.
  slider->setSliderDown(true);
  slider->setSliderPosition(3000);
  EXPECT_EQ(slider->ValueLabel()->text().toStdString(), "3000");
  EXPECT_EQ(slider->value(), 1200);
  slider->setSliderDown(false);
  EXPECT_EQ(slider->value(), 3000);
  EXPECT_EQ(slider->ValueLabel()->text().toStdString(), "3000");
}

// A long camera error (several paragraphs, as the camera clients write
// them) keeps the row at its size and is laid out whole, to be scrolled to.
TEST(ViewOutlets, ATextLongerThanItsRowScrollsWithinTheRowsRoom) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  QLabel* label = nullptr;
  QScrollArea* row = NewPlainTextRow(&window, &label);
  column->addWidget(row);
  column->addStretch();
  window.resize(400, 300);
  window.show();
  QCoreApplication::processEvents();
  const int room = row->height();
  EXPECT_GE(room, label->fontMetrics().lineSpacing() * kPlainTextRowLines);

  const QString text = QStringLiteral(
      "The camera's sound stream may not be currently supported.\n\nReason: Cannot find multipart boundary\n\n"
      "Please click the \"?\" button to see the list of supported cameras, or write to the support address "
      "with the camera's make and model so that it can be added.");
  label->setText(text);
  QCoreApplication::processEvents();
  EXPECT_EQ(row->height(), room) << "the row keeps its room";
  EXPECT_EQ(window.width(), 400) << "and never widens the window";
  EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "the whole text is laid out";
  EXPECT_GT(label->height(), room);
  EXPECT_GT(row->verticalScrollBar()->maximum(), 0) << "and can be scrolled to";
  EXPECT_EQ(ShownText(*label), text.toStdString());
}

}  // namespace
