#!/usr/bin/perl
# Writes a small GeoIP (MaxMind DB) file for the router tests.
# Usage: make_mmdb.pl OUT IP_VERSION RECORD_SIZE < records
# Each input line: "<network> <key> <iso_code>", where key is country or registered_country; a record
# gets only that one entry.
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
    my ($network, $key, $code) = split / /, $line;
    $tree->insert_network($network, { $key => { iso_code => $code } });
}

open my $fh, '>:raw', $out or die "cannot write $out: $!\n";
$tree->write_tree($fh);
close $fh or die "cannot close $out: $!\n";
