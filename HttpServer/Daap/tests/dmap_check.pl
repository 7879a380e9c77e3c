#!/usr/bin/perl
# Decodes a DMAP document with Net::DAAP::DMAP, prints its flat list ("/path = value"), and
# checks that packing it again gives the same bytes (exit 2 when not).
use strict;
use warnings;
use Net::DAAP::DMAP qw(dmap_unpack dmap_pack dmap_flatten);

my $file = shift or die "usage: dmap_check.pl FILE\n";
open(my $in, '<:raw', $file) or die "cannot open $file: $!\n";
my $bytes = do { local $/; <$in> };
close $in;
my $tree = dmap_unpack($bytes);
binmode STDOUT, ':encoding(UTF-8)';
print "$_\n" for @{ dmap_flatten($tree) };
my $again = dmap_pack($tree);
if ($again ne $bytes) {
    printf STDERR "repacked %d bytes differ from the %d read\n", length $again, length $bytes;
    exit 2;
}
