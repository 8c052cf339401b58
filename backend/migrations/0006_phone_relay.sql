-- The phone relay: a phone's pairing requests to one computer, the pairs that exist and their
-- revocation, and the sealed, counted frames of each pair in both directions. The phone signs
-- in to the same account as the computer, so every row belongs to one account: its user_id
-- is filled from the signed-in user and cannot name another, and an account sees, adds,
-- changes and deletes only its own rows (after the second sign-in step, as every rule on a
-- person's data). A frame may name only a pair of the same account. The frames are opaque to
-- the backend: the two ends seal and open them.

create table public.phone_pair_requests (
    id uuid primary key default gen_random_uuid(),
    user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
    pc_device_id uuid not null,
    phone_device_id uuid not null,
    phone_name text,
    phone_info text,
    phone_pub text not null,
    pc_pub text,
    confirm text,
    status text not null default 'pending' check (status in ('pending', 'offered', 'allowed', 'denied')),
    expires_at timestamptz not null,
    created_at timestamptz not null default now()
);
create index phone_pair_requests_computer on public.phone_pair_requests (pc_device_id, status, created_at);

-- pair_id is unique: a second write of the same pair merges into its row.
create table public.phone_pairs (
    pair_id uuid primary key,
    user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
    pc_device_id uuid not null,
    phone_device_id uuid not null,
    pc_name text,
    phone_name text,
    revoked_at timestamptz,
    created_at timestamptz not null default now()
);
create index phone_pairs_computer on public.phone_pairs (pc_device_id);

create table public.phone_messages (
    id bigint generated always as identity primary key,
    user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
    pair_id uuid not null,
    dir text not null check (dir in ('p2d', 'd2p')),
    counter bigint not null,
    sealed text not null,
    created_at timestamptz not null default now()
);
-- The receiver's read: one pair and direction, counters above the last one, in order.
create index phone_messages_read on public.phone_messages (pair_id, dir, counter);

alter table public.phone_pair_requests enable row level security;
alter table public.phone_pairs enable row level security;
alter table public.phone_messages enable row level security;

create policy phone_pair_requests_own on public.phone_pair_requests for all to authenticated
    using (public.second_step_passed() and user_id = auth.uid())
    with check (public.second_step_passed() and user_id = auth.uid());

create policy phone_pairs_own on public.phone_pairs for all to authenticated
    using (public.second_step_passed() and user_id = auth.uid())
    with check (public.second_step_passed() and user_id = auth.uid());

create policy phone_messages_own on public.phone_messages for all to authenticated
    using (public.second_step_passed() and user_id = auth.uid())
    with check (public.second_step_passed() and user_id = auth.uid()
                and exists (select 1 from public.phone_pairs p
                            where p.pair_id = phone_messages.pair_id and p.user_id = auth.uid()));
