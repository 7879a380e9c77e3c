#!/usr/bin/perl
# A DAAP client over HTTP::Tiny and Net::DAAP::DMAP (Debian has no Net::DAAP::Client): logs
# in to HOST:PORT, lists the songs with 15 fields, the playlists and each playlist's items,
# then logs out. Prints one line per step, then a summary:
#   songs <n> playlists <n> items <n> seconds <listing> <total>
# Exits 1 when a step fails or a reply does not decode.
use strict;
use warnings;
use HTTP::Tiny;
use Net::DAAP::DMAP qw(dmap_unpack);
use Time::HiRes qw(time);

my ($host, $port) = @ARGV;
die "usage: daap_perl_client.pl HOST PORT\n" unless $host && $port;
my $http = HTTP::Tiny->new(timeout => 120, agent => 'kiv-perl-daap/1',
                           default_headers => {'Client-DAAP-Version' => '3.0'});
my $base = "http://$host:$port";
my $meta = join(',', qw(dmap.itemkind dmap.itemid dmap.itemname daap.songalbum daap.songartist
                         daap.songalbumartist daap.songgenre daap.songformat daap.songsize daap.songtime
                         daap.songtracknumber daap.songtrackcount daap.songdiscnumber daap.songyear
                         daap.songbitrate));

# The decoded reply of a path, as a tree.
sub get {
    my ($path) = @_;
    my $reply = $http->get("$base$path");
    die "$path: $reply->{status} $reply->{reason}\n" unless $reply->{success};
    my $tree = dmap_unpack($reply->{content});
    die "$path: no DMAP document\n" unless ref $tree eq 'ARRAY' && @$tree;
    return $tree;
}

# The values of every element named $name in a tree, depth first.
sub find_all {
    my ($tree, $name) = @_;
    my @found;
    for my $element (@$tree) {
        my ($tag, $value) = @$element;
        push @found, $value if $tag eq $name;
        push @found, find_all($value, $name) if ref $value eq 'ARRAY';
    }
    return @found;
}

# The items of a listing: one hash per "dmap.listingitem" of its element values.
sub items {
    my ($tree) = @_;
    my @items;
    for my $item (find_all($tree, 'dmap.listingitem')) {
        push @items, {map { $_->[0] => $_->[1] } @$item};
    }
    return @items;
}

my $start = time;
eval {
    get('/server-info');
    my ($session) = find_all(get('/login'), 'dmap.sessionid');
    die "/login: no session id\n" unless defined $session;
    my ($revision) = find_all(get("/update?session-id=$session&revision-number=1"), 'dmap.serverrevision');
    my $query = "session-id=$session&revision-number=$revision";
    my @databases = items(get("/databases?$query"));
    die "/databases: none listed\n" unless @databases;
    my $database = $databases[0]{'dmap.itemid'};
    my $listing = time;
    my @songs = items(get("/databases/$database/items?type=music&meta=$meta&$query"));
    for my $song (@songs) {
        die "a song without an id or a name\n" unless defined $song->{'dmap.itemid'} && defined $song->{'dmap.itemname'};
    }
    my @lists = items(get("/databases/$database/containers?meta=dmap.itemid,dmap.itemname,dmap.itemcount&$query"));
    my $entries = 0;
    for my $list (@lists) {
        my @listed = items(get("/databases/$database/containers/$list->{'dmap.itemid'}/items?meta=dmap.itemid&$query"));
        $entries += @listed;
    }
    my $listed = time - $listing;
    $http->get("$base/logout?session-id=$session");
    printf "songs %d playlists %d items %d seconds %.2f %.2f\n", scalar @songs, scalar @lists, $entries,
        $listed, time - $start;
    1;
} or do {
    print STDERR "daap_perl_client: $@";
    exit 1;
};
