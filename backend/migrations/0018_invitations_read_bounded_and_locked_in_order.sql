-- What strangers send an address can neither hide nor crowd out the invitations that are the
-- person's own, and an invitation goes with its administrator's right at any moment:
-- - An organisation knows an address when it is registered for the address's domain (single
--   sign-on, set by the project's administrators), when its inviting administrator shares an
--   organisation with the account of that address, or when that administrator made the
--   account for the organisation (the account's own mark). No stranger can make any of them true.
-- - The invitations are read bounded: waiting_invites() gives how many wait and at most ten
--   of them, those of organisations that know the address first, then the newest; every name
--   in them cut to what a row shows. pending_invites(), which earlier versions of the
--   application call, gives the same ten.
-- - An address holds at most invites_per_address (50) open invitations from organisations that
--   do not know it; one past that is refused. An organisation that knows the address is not
--   counted and never refused for it.
-- - An invitation takes and checks its administrator's membership for share before anything
--   else: a demotion, removal or suspension at that moment waits for the invitation and then
--   withdraws it, or went first and the invitation is refused.
-- - Every road of invitations takes its locks in one order: the inviter's membership, the
--   organisation's row, the invitation rows, then the counters of the inviter, the organisation
--   and the address. A decline locks its invitation before the organisation's counter, as a
--   withdrawal followed by a new invitation in one transaction does, so the two no longer wait
--   for each other; a decline and a join hold the organisation's row (as their rows' references
--   to it do) before the invitation, as a demotion of an owner does.

alter table public.backend_settings
    add column invites_per_address integer not null default 50 check (invites_per_address between 1 and 10000);

-- The invitations of one address, for the count above and for the reader's own list.
create index org_invites_address on public.org_invites (lower(email), expires_at);

create function public.invite_known_to_address(p_org uuid, p_inviter uuid, p_address text) returns boolean
    language sql stable security definer set search_path = public as $$
    select exists (select 1 from public.team_sso_domains d
                   where d.org_id = p_org and d.domain = split_part(lower(p_address), '@', 2))
        or exists (select 1 from auth.users u
                   where lower(u.email) = lower(p_address)
                     and (exists (select 1 from public.org_members a
                                  join public.org_members b on b.org_id = a.org_id and b.user_id = u.id
                                  where a.user_id = p_inviter)
                          or exists (select 1 from public.made_accounts m
                                     where m.user_id = u.id and m.org_id = p_org and m.made_by = p_inviter)))
$$;
revoke execute on function public.invite_known_to_address(uuid, uuid, text) from public, anon, authenticated;
comment on function public.invite_known_to_address(uuid, uuid, text) is
    'No second step: only the invitation trigger and waiting_invites call it, after their own check.';

-- Dating only: the expired invitation of the same address goes in limit_invite, after the
-- inviter's membership is held, so the locks come in their one order.
create or replace function public.date_invite() returns trigger
    language plpgsql as $$
begin
    new.created_at := now();
    new.expires_at := coalesce(new.expires_at, now() + interval '7 days');
    if new.expires_at < now() + interval '1 hour' or new.expires_at > now() + interval '31 days' then
        raise exception 'invite_expiry_out_of_range' using errcode = '22023',
            hint = 'An invitation lasts from one hour to 30 days.';
    end if;
    return new;
end
$$;

create or replace function public.limit_invite() returns trigger
    language plpgsql security definer set search_path = public as $$
declare
    address text := lower(new.email);
    per_hour integer;
    decline_days integer;
    per_address integer;
begin
    select s.invites_per_hour, s.declined_invite_days, s.invites_per_address
    into per_hour, decline_days, per_address from public.backend_settings s;
    per_hour := coalesce(per_hour, 20);
    decline_days := coalesce(decline_days, 7);
    per_address := coalesce(per_address, 50);
    -- The inviter's right, held until this transaction ends: a change of it at this moment
    -- waits, and its withdrawal of the inviter's invitations then sees this one.
    perform 1 from public.org_members m
    where m.org_id = new.org_id and m.user_id = new.invited_by and m.role in ('owner', 'admin') and not m.suspended
    for share;
    if not found then
        raise exception 'not_an_administrator' using errcode = '42501',
            hint = 'Only an active owner or administrator of the organisation invites people to it.';
    end if;
    perform 1 from public.orgs where id = new.org_id for key share;
    -- An expired invitation of the same address gives way to the new one.
    delete from public.org_invites where org_id = new.org_id and lower(email) = address and expires_at <= now();
    -- Two invitations at once by one account, into one organisation or of one address are
    -- counted one after the other.
    perform pg_advisory_xact_lock(hashtextextended('org_invite:' || coalesce(new.invited_by::text, ''), 0));
    perform pg_advisory_xact_lock(hashtextextended('org_invite:' || new.org_id::text, 0));
    perform pg_advisory_xact_lock(hashtextextended('org_invite_address:' || address, 0));
    if exists (select 1 from public.org_invite_declines d
               where d.org_id = new.org_id and d.email = address
                 and d.declined_at > now() - make_interval(days => decline_days)) then
        raise exception 'invite_declined' using errcode = '42501',
            hint = 'This address turned down an invitation to the organisation a short while ago.';
    end if;
    if (select count(*) from public.org_invite_log l
        where l.invited_by = new.invited_by and l.created_at > now() - interval '1 hour') >= per_hour
       or (select count(*) from public.org_invite_log l
           where l.org_id = new.org_id and l.created_at > now() - interval '1 hour') >= per_hour then
        raise exception 'invite_limit' using errcode = '54000',
            hint = format('At most %s invitations can be sent in an hour.', per_hour);
    end if;
    if not public.invite_known_to_address(new.org_id, new.invited_by, address)
       and (select count(*) from public.org_invites i
            where lower(i.email) = address and i.expires_at > now()
              and not public.invite_known_to_address(i.org_id, i.invited_by, address)) >= per_address then
        raise exception 'invite_address_full' using errcode = '54000',
            hint = 'This address already has as many invitations waiting from other organisations as it takes.';
    end if;
    new.first_invited_at := coalesce((select min(l.created_at) from public.org_invite_log l
                                      where l.org_id = new.org_id and l.email = address),
                                     new.created_at);
    insert into public.org_invite_log (org_id, email, invited_by, created_at)
    values (new.org_id, address, new.invited_by, new.created_at);
    return new;
end
$$;

-- decline_invite: the organisation's row, the invitation row, then the organisation's
-- invitation counter, as every road takes them; a re-invitation waiting for the counter then
-- sees the decline.
create or replace function public.decline_invite(p_invite uuid) returns void
    language plpgsql security definer set search_path = public as $$
declare
    invite public.org_invites;
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    perform public.require_second_step();
    perform 1 from public.orgs o where o.id = (select i.org_id from public.org_invites i where i.id = p_invite)
    for key share;
    select i.* into invite from public.org_invites i
    where i.id = p_invite and i.id in (select o.id from public.invites_open_to_caller() o)
    for update of i;
    if not found then
        raise exception 'invite_not_found' using errcode = '42501',
            hint = 'The invitation has expired or was withdrawn.';
    end if;
    perform pg_advisory_xact_lock(hashtextextended('org_invite:' || invite.org_id::text, 0));
    delete from public.org_invites where id = invite.id;
    insert into public.org_invite_declines (org_id, email) values (invite.org_id, lower(invite.email))
    on conflict (org_id, email) do update set declined_at = now();
end
$$;

-- accept_invite: as before, the organisation's row held before the invitation is taken, as a
-- demotion of the inviting owner holds it before it withdraws the invitation.
create or replace function public.accept_invite(p_invite uuid) returns void
    language plpgsql security definer set search_path = public as $$
declare
    invite public.org_invites;
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    perform public.require_second_step();
    select * into invite from public.invites_open_to_caller() where id = p_invite;
    if not found then
        raise exception 'invite_not_found' using errcode = '42501',
            hint = 'The invitation has expired or was withdrawn.';
    end if;
    perform 1 from public.orgs where id = invite.org_id for key share;
    delete from public.org_invites where id = invite.id returning * into invite;
    if not found then
        raise exception 'invite_not_found' using errcode = '42501',
            hint = 'The invitation has expired or was withdrawn.';
    end if;
    insert into public.org_members (org_id, user_id, role, added_by, chosen_at)
    values (invite.org_id, auth.uid(), invite.role, invite.invited_by, now())
    on conflict (org_id, user_id) do nothing;
end
$$;

-- waiting_invites: how many open invitations wait for the caller in organisations they are not
-- in, and at most ten of them: those of organisations that know the address first, then the
-- newest, each with the organisation's name and who invited them, cut to what a row shows.
create function public.waiting_invites() returns json
    language plpgsql stable security definer set search_path = public as $$
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    perform public.require_second_step();
    return (
        with waiting as materialized (
            select i.id, i.org_id, i.role, i.invited_by, i.created_at, i.expires_at,
                   public.invite_known_to_address(i.org_id, i.invited_by, i.email) as known
            from public.invites_open_to_caller() i
            where not exists (select 1 from public.org_members m where m.org_id = i.org_id and m.user_id = auth.uid())
        ),
        shown as (
            select * from waiting order by known desc, created_at desc, id limit 10
        )
        select json_build_object(
            'count', (select count(*) from waiting),
            'invites', coalesce((
                select json_agg(json_build_object(
                           'id', s.id, 'org_id', s.org_id, 'org_name', left(btrim(o.name), 200), 'role', s.role,
                           'invited_by', s.invited_by, 'inviter_name', left(coalesce(p.display_name, ''), 200),
                           'inviter_email', left(coalesce(p.email, ''), 320),
                           'created_at', public.team_time_text(s.created_at),
                           'expires_at', public.team_time_text(s.expires_at))
                           order by s.known desc, s.created_at desc, s.id)
                from shown s
                join public.orgs o on o.id = s.org_id
                left join public.profiles p on p.user_id = s.invited_by), '[]'::json)));
end
$$;

-- pending_invites: as earlier versions of the application read it, the same ten.
create or replace function public.pending_invites() returns json
    language plpgsql stable security definer set search_path = public as $$
begin
    return public.waiting_invites() -> 'invites';
end
$$;
comment on function public.pending_invites() is
    'No second step: waiting_invites, which it returns, asks for the step itself.';

revoke execute on function public.waiting_invites() from public, anon;
grant execute on function public.waiting_invites() to authenticated;
