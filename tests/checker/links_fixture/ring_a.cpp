/* Fixture of the link check: with ring_b.cpp, two files that call each other. */
int zarn_fixture_ring_b(int n);

int zarn_fixture_ring_a(int n)
{
    return n > 0 ? zarn_fixture_ring_b(n - 1) : 0;
}
