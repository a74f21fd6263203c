#!/usr/bin/perl
# Writes a small GeoIP (MaxMind DB) file for the router tests.
# Usage: make_mmdb.pl OUT IP_VERSION RECORD_SIZE < records
# Each input line: "<network> <key> <iso_code> [<path>:<type>=<value> ...]", where key is country or
# registered_country; the optional extra entries put a value of the given MaxMind DB type (utf8_string,
# uint32, boolean, map) under a dotted path ("continent", "country.geoname_id"). A key keeps the type
# it was first given in the whole file.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($out, $ip_version, $record_size) = @ARGV;
die "usage: $0 OUT IP_VERSION RECORD_SIZE\n" unless defined $record_size;

my %types = (
    country            => 'map',
    registered_country => 'map',
    iso_code           => 'utf8_string',
);

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => $ip_version,
    record_size              => $record_size,
    database_type            => 'Tarn-Test-Country',
    languages                => ['en'],
    description              => { en => 'router test database' },
    remove_reserved_networks => 0,
    alias_ipv6_to_ipv4       => ($ip_version == 6 ? 1 : 0),
    map_key_type_callback    => sub { $types{ $_[0] } },
);

while (my $line = <STDIN>) {
    chomp $line;
    next if $line eq '';
    my ($network, $key, $code, @extra) = split / /, $line;
    my %record = ($key => { iso_code => $code });
    for my $entry (@extra) {
        my ($path, $type, $value) = $entry =~ /^([^:]+):([^=]+)=(.*)$/ or die "bad entry $entry\n";
        my @keys = split /\./, $path;
        my $leaf = pop @keys;
        my $node = \%record;
        $types{$_} //= 'map' for @keys;
        $node = ($node->{$_} //= {}) for @keys;
        $types{$leaf} //= $type;
        $node->{$leaf} = $type eq 'map' ? {} : $value;
    }
    $tree->insert_network($network, \%record);
}

open my $fh, '>:raw', $out or die "cannot write $out: $!\n";
$tree->write_tree($fh);
close $fh or die "cannot close $out: $!\n";
