// A plug-in whose createOverlayPlugin export is a data object, not a function.

extern "C" {
// Bytes that would be executed if the loader called the export.
unsigned char createOverlayPlugin[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
}
