/* header
 * still */ int main(void) {
  return 0x1F; // done
}
char *s = "a\"b"; /* x */ static
