# shellcheck shell=bash
# Test-only certificate chains made with openssl in the current folder: a
# root and an intermediate authority, and devices' certificates from the
# intermediate. Sourced by examples/make_example.sh and
# tests/fixtures/make_fixtures.sh; the keys protect nothing.
#
# ALG is rsa (2048 bits) or ec (P-256), and the files' prefix; LABEL names
# the use in every subject ("example", "test").

ca_chain_days=36500

# new_key ALG FILE: a fresh private key of ALG in FILE.
new_key() {
  if [ "$1" = rsa ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$2" 2>/dev/null
  else
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$2" 2>/dev/null
  fi
}

# make_ca ALG LABEL: ALG-root.key and .crt (self-signed) and ALG-inter.key
# and .crt (from the root), both authorities.
make_ca() {
  local alg=$1 label=$2
  new_key "$alg" "$alg-root.key"
  new_key "$alg" "$alg-inter.key"
  openssl req -new -x509 -key "$alg-root.key" -subj "/O=qx $label/CN=$alg $label root" -days $ca_chain_days \
    -addext basicConstraints=critical,CA:TRUE -out "$alg-root.crt"
  openssl req -new -key "$alg-inter.key" -subj "/O=qx $label/CN=$alg $label intermediate" -out "$alg-inter.csr"
  printf 'basicConstraints=critical,CA:TRUE\n' > ext-ca.cnf
  openssl x509 -req -in "$alg-inter.csr" -CA "$alg-root.crt" -CAkey "$alg-root.key" -set_serial 2 \
    -days $ca_chain_days -extfile ext-ca.cnf -out "$alg-inter.crt" 2>/dev/null
  rm -f "$alg-inter.csr" ext-ca.cnf
}

# make_device ALG LABEL NAME CN SERIAL: NAME.key and NAME.crt (subject
# "/O=qx LABEL/CN=CN"), from ALG-inter.
make_device() {
  local alg=$1 label=$2 name=$3 cn=$4 serial=$5
  new_key "$alg" "$name.key"
  openssl req -new -key "$name.key" -subj "/O=qx $label/CN=$cn" -out "$name.csr"
  openssl x509 -req -in "$name.csr" -CA "$alg-inter.crt" -CAkey "$alg-inter.key" -set_serial "$serial" \
    -days $ca_chain_days -out "$name.crt" 2>/dev/null
  rm -f "$name.csr"
}

# traditional_pem ALG NAME: NAME.pem, NAME.key in the traditional form
# keyboxes carry.
traditional_pem() {
  if [ "$1" = rsa ]; then
    openssl rsa -in "$2.key" -traditional -out "$2.pem" 2>/dev/null
  else
    openssl ec -in "$2.key" -out "$2.pem" 2>/dev/null
  fi
}
