// The catalogue's constant data. Types stand in id order (the entry at position k has id k);
// extension rows stand in row order, running through the types in id order. Type 0 is never
// reached by a row and type 62 has no row, so neither ever holds files.
#include "types/catalogue.h"

#include <array>

namespace norvex {

namespace {

// TypeCatalogue uses an id directly as an index into its copy of this table, so an entry put in
// the middle would shift the later ones and files would be counted under the wrong name.
// kOtherFilesType has to stay the position of "Other Files", now 65. When kTypeCount grows, an
// entry must be added with it: a missing one still compiles and becomes an entry with id 0 and an
// empty name.
constexpr std::array<TypeEntry, kTypeCount> kTypes = {{
    {0, "Все файлы", 0},
    {1, "AutoCAD Drawing", 0},
    {2, "AutoCAD DX", 0},
    {3, "Bitmap", 0},
    {4, "COREL Draw", 0},
    {5, "Encapsulated Postscript", 0},
    {6, "Enhanced Metafile", 0},
    {7, "Font", 0},
    {8, "GIF graphics", 0},
    {9, "JPEG Standard Graphics", 0},
    {10, "PaintShop Pro", 0},
    {11, "PNG Graphics", 0},
    {12, "ShockWave Flash", 0},
    {13, "TIFF Graphics", 0},
    {14, "TrueType Font", 0},
    {15, "Windows Metafile", 0},
    {16, "XARA Graphics", 0},
    {17, "3d Studio Max", 0},
    {18, "Adobe PageMaker", 0},
    {19, "Help", 0},
    {20, "HTML Documents", 0},
    {21, "Lotus 123", 0},
    {22, "Lotus WordPro", 0},
    {23, "MS Excel WorkSheet", 0},
    {24, "MS OneNote", 0},
    {25, "MS Photodraw", 0},
    {26, "MS PowerPoint Presentation", 0},
    {27, "MS Project", 0},
    {28, "MS Publisher", 0},
    {29, "MS Visio Drawing", 0},
    {30, "MS Word Documents", 0},
    {31, "MS Write/WordPad", 0},
    {32, "MS Works 4 Database", 0},
    {33, "MS Outlook MSG", 0},
    {34, "MS Money", 0},
    {35, "MS Outlook Address", 0},
    {36, "MS Outlook Express", 0},
    {37, "MS Access Database", 0},
    {38, "PDF Document", 0},
    {39, "QuattroPro 7", 0},
    {40, "Rich Text Document", 0},
    {41, "SureThing CD Labeler", 0},
    {42, "Text Documents", 0},
    {43, "Unknown OLE", 0},
    {44, "WordPrefect 6 and 7", 0},
    {45, "WordPrefect Documents and Graphics v8", 0},
    {46, "XML Documents", 0},
    {47, "Cabinet compression", 0},
    {48, "GZIP compression", 0},
    {49, "LZH compression", 0},
    {50, "RAR compression", 0},
    {51, "TAR archive", 0},
    {52, "ZIP compression", 0},
    {53, "ASF,WMA,WMV Multimedia", 0},
    {54, "Audio Interchange", 0},
    {55, "AVI Multimedia", 0},
    {56, "Quicktime MOV Multimedia", 0},
    {57, "MP3 Music", 0},
    {58, "MPEG Multimedia", 0},
    {59, "Musical Instrument Digital Interface", 0},
    {60, "RealAudio", 0},
    {61, "WAFE Multimedia", 0},
    {62, "Generic Email", 0},
    {63, "Internet Favorites", 0},
    {64, "DBase-FoxPro Database", 0},
    {65, "Other Files", 0},
    {66, "Adobe Photoshop", 0},
    {67, "Application", 0},
}};

// Rows 1 to 116. ".WKS" stands twice (types 21 and 32); the first row wins, so 32 never gets
// it. ".SHTML" and ".PHTML" are longer than the five compared characters and never match.
constexpr std::array<ExtensionRow, kExtensionRowCount> kRows = {{
    {".DWG", 1},   {".DXF", 2},   {".BMP", 3},    {".CDR", 4},    {".EPS", 5},   {".EMF", 6},
    {".FON", 7},   {".GIF", 8},   {".JPG", 9},    {".JPEG", 9},   {".PSP", 10},  {".PNG", 11},
    {".SWF", 12},  {".TIF", 13},  {".TIFF", 13},  {".EPX", 13},   {".NEF", 13},  {".TTF", 14},
    {".WMF", 15},  {".XAR", 16},  {".MAX", 17},   {".PMD", 18},   {".P65", 18},  {".HLP", 19},
    {".HTM", 20},  {".HTML", 20}, {".SHTML", 20}, {".PHTML", 20}, {".PHP", 20},  {".WK1", 21},
    {".WK2", 21},  {".WK3", 21},  {".WK4", 21},   {".WKS", 21},   {".FM3", 21},  {".WB1", 21},
    {".123", 21},  {".LWP", 22},  {".XLS", 23},   {".XLA", 23},   {".XLT", 23},  {".ONE", 24},
    {".MIX", 25},  {".PPT", 26},  {".MPP", 27},   {".PUB", 28},   {".PUZ", 28},  {".VSD", 29},
    {".VSS", 29},  {".VST", 29},  {".DOC", 30},   {".DOT", 30},   {".ASD", 30},  {".WRI", 31},
    {".WDB", 32},  {".WPS", 32},  {".WKS", 32},   {".MSG", 33},   {".MNY", 34},  {".WAB", 35},
    {".PST", 35},  {".PAB", 35},  {".DBX", 36},   {".MDB", 37},   {".PDF", 38},  {".QPW", 39},
    {".RTF", 40},  {".DSN", 41},  {".STD", 41},   {".TXT", 42},   {".$$$", 43},  {".WPD", 44},
    {".WCM", 44},  {".WPT", 44},  {".WPG", 45},   {".XML", 46},   {".XSL", 46},  {".SVG", 46},
    {".CAB", 47},  {".GZ", 48},   {".GZIP", 48},  {".LZH", 49},   {".RAR", 50},  {".TAR", 51},
    {".ZIP", 52},  {".JAR", 52},  {".ASF", 53},   {".WMA", 53},   {".WMV", 53},  {".ASX", 53},
    {".AIF", 54},  {".AIFF", 54}, {".AVI", 55},   {".MOV", 56},   {".MP", 57},   {".MP1", 57},
    {".MP2", 57},  {".MP3", 57},  {".MPG", 58},   {".MPEG", 58},  {".M1V", 58},  {".VRO", 58},
    {".MID", 59},  {".MIDI", 59}, {".SIB", 60},   {".LIB", 60},   {".WAV", 61},  {".MBX", 63},
    {".URL", 63},  {".DBF", 64},  {".SCX", 64},   {".DBC", 64},   {"", 65},      {".PSD", 66},
    {".EXE", 67},  {".COM", 67},
}};

}  // namespace

// Hands out a view of the constant table without copying it. load_catalogue makes its own copy,
// because the counts change there while these entries stay at 0. The fixed extent in the span's
// type makes a table of another size a compile error. The data is constant-initialized, so a
// TypeCatalogue constructed during static initialization can already read it.
std::span<const TypeEntry, kTypeCount> catalogue_types() { return kTypes; }
// The look-up map keeps views of these extension texts as its keys, which works because string
// literals live as long as the program. Row order matters to load_catalogue, which enters the rows
// from first to last. Texts must be upper case, since find_type raises only the name's side:
// ".jpeg" becomes ".JPEG" and gives 9, ".html5" is cut to ".HTML" and gives 20, and ".docx" equals
// no row and gives 65.
std::span<const ExtensionRow, kExtensionRowCount> catalogue_rows() { return kRows; }

}  // namespace norvex
