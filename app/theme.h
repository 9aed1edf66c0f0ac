#pragma once

class QApplication;

// The one dark look of the whole program: Fusion, a dark palette and the style sheet.
void applyTheme(QApplication *app);
