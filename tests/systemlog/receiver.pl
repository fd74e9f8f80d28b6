#!/usr/bin/perl
# A stand-in for the system's log services, at a datagram socket:
#   receiver.pl receive SOCKET OUT READY  keep the first datagram in OUT
#   receiver.pl fill SOCKET READY         never read; fill the queue, then wait
#   receiver.pl fields FILE               print a journal entry's fields
use strict;
use warnings;
use Socket;
use IO::Socket::UNIX;

my $mode = shift;
if ($mode eq 'fields') {
  # journald's native protocol: NAME=VALUE\n, or NAME\n, a 64-bit
  # little-endian length, the value, \n.
  open(my $in, '<:raw', shift) or die "$!";
  local $/;
  my $data = <$in>;
  while (length $data) {
    $data =~ s/\A([A-Z0-9_]+)// or die "bad field name at: $data";
    my $name = $1;
    my $value;
    if ($data =~ s/\A=([^\n]*)\n//) {
      $value = $1;
    } elsif ($data =~ s/\A\n(.{8})//s) {
      my $length = unpack('Q<', $1);
      $value = substr($data, 0, $length, '');
      $data =~ s/\A\n// or die "no line end after the binary field $name";
    } else {
      die "bad field $name";
    }
    # Plain ASCII as it is, every other byte as \x{..}.
    $value =~ s/([^\x20-\x7e])/sprintf('\\x{%02x}', ord $1)/ge;
    print "$name=$value\n";
  }
  exit 0;
}

my ($path, @rest) = @ARGV;
unlink $path;
my $socket = IO::Socket::UNIX->new(Type => SOCK_DGRAM, Local => $path) or die "$path: $!";
if ($mode eq 'receive') {
  my ($out, $ready) = @rest;
  open(my $flag, '>', $ready) or die "$ready: $!";
  close $flag;
  alarm 15;
  my $datagram;
  defined $socket->recv($datagram, 65536) or die "recv: $!";
  open(my $file, '>:raw', $out) or die "$!";
  print $file $datagram;
  close $file;
} elsif ($mode eq 'fill') {
  my ($ready) = @rest;
  my $sender = IO::Socket::UNIX->new(Type => SOCK_DGRAM, Peer => $path) or die "$!";
  1 while defined send($sender, 'x' x 1024, MSG_DONTWAIT);
  open(my $flag, '>', $ready) or die "$ready: $!";
  close $flag;
  sleep 60;
}
