/* Fixture of the link check: the other half of the ring, and an external
 * function without the library's prefix. */
int zarn_fixture_ring_a(int n);

int fixture_unprefixed(int n)
{
    return n + 1;
}

int zarn_fixture_ring_b(int n)
{
    return zarn_fixture_ring_a(n) + fixture_unprefixed(n);
}
