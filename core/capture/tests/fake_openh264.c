/* A stand-in library of another OpenH264 version, for the version check. */
typedef struct {
  unsigned int uMajor, uMinor, uRevision, uReserved;
} Version;
int WelsCreateSVCEncoder(void** encoder) {
  *encoder = 0;
  return 1;
}
void WelsDestroySVCEncoder(void* encoder) { (void)encoder; }
void WelsGetCodecVersionEx(Version* v) {
  v->uMajor = 2;
  v->uMinor = 4;
  v->uRevision = 0;
  v->uReserved = 0;
}
