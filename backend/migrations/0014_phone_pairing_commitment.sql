-- Pairing by commitment (docs/phone-pairing.md). A phone's request now carries
-- pairing_version 2 and no key; the computer first writes only a commitment to its key and a
-- nonce (pc_commit, status 'committed'), the phone then writes its key and nonce (phone_pub,
-- phone_nonce, status 'keyed'), and only then the computer writes its key and nonce (pc_pub,
-- pc_nonce, status 'offered'). A request without pairing_version is the older form, whose key
-- came with the request; the computer refuses it.

alter table public.phone_pair_requests
    add column pairing_version integer,
    add column pc_commit text,
    add column phone_nonce text,
    add column pc_nonce text,
    alter column phone_pub drop not null,
    drop constraint phone_pair_requests_status_check,
    add constraint phone_pair_requests_status_check
        check (status in ('pending', 'committed', 'keyed', 'offered', 'allowed', 'denied'));
