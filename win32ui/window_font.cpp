/*
 * Asks GDI for each candidate face in order of preference and builds the font from the first one
 * it can enumerate.
 */
#include "win32ui/window_font.h"

namespace tide::win32ui {
namespace {

struct FontSearch {
  const wchar_t* face;
  bool found = false;
};

int CALLBACK NoteFace(const LOGFONTW*, const TEXTMETRICW*, DWORD,
                      LPARAM search) {
  // One call is proof enough that the face exists, so returning 0 ends the enumeration.
  reinterpret_cast<FontSearch*>(search)->found = true;
  return 0;
}

bool FaceInstalled(const wchar_t* face) {
  LOGFONTW wanted = {};
  // With this value the face matches whatever character sets it supports.
  wanted.lfCharSet = DEFAULT_CHARSET;
  lstrcpynW(wanted.lfFaceName, face, LF_FACESIZE);
  FontSearch search{face};
  HDC dc = GetDC(nullptr);
  EnumFontFamiliesExW(dc, &wanted, NoteFace, reinterpret_cast<LPARAM>(&search),
                      0);
  ReleaseDC(nullptr, dc);
  return search.found;
}

}  // namespace

HFONT CreateWindowFont(bool bold) {
  // Ming faces first: their 13 px line is 13 px high, as the layout expects.
  const wchar_t* const faces[] = {L"新細明體", L"PMingLiU", L"MingLiU",
                                  L"AR PL UMing TW", L"Noto Sans CJK TC"};
  // Kept when no candidate is found; GDI then substitutes a font.
  const wchar_t* chosen = faces[0];
  for (const wchar_t* face : faces) {
    if (FaceInstalled(face)) {
      chosen = face;
      break;
    }
  }
  // Negative height sets the em height, without internal leading; +13 would set the cell height.
  return CreateFontW(-13, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE,
                     FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     DEFAULT_PITCH | FF_DONTCARE, chosen);
}

}  // namespace tide::win32ui
