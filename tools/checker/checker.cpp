/*
 * checker.cpp: the kernel checker.
 */
#include "common/common.h"

int main(int argc, char **argv)
{
    printf("kernel checker: nothing to check yet\n");
    return 0;
}
