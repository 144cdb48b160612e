/* The baseline process: what starting any program costs on this machine. */
#include <stdio.h>

int main(void) {
  puts("hello, world");
  return 0;
}
