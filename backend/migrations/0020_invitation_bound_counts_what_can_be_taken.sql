-- The bound on an address's invitations from organisations that do not know it counts only
-- those its account can take. An invitation made before the address had an account, where
-- accounts are not confirmed by mail, is never opened to that account (someone else may have
-- made it with the address): the person never sees it and cannot decline it, so counted it let
-- a stranger who knew an address before its person signed up keep every other organisation's
-- invitation to it out for a month.

-- Whether the account of the address (or, with none yet, the one made for it) could take the
-- invitation, as invites_open_to_caller() opens invitations to their account.
create function public.invite_takeable_by_address(p_invite public.org_invites, p_address text) returns boolean
    language sql stable security definer set search_path = public as $$
    select coalesce((select s.email_confirmation from public.backend_settings s), false)
        or exists (select 1 from auth.users u
                   where lower(u.email) = lower(p_address)
                     and (u.created_at < coalesce(p_invite.first_invited_at, p_invite.created_at)
                          or exists (select 1 from public.made_accounts m
                                     where m.user_id = u.id and m.org_id = p_invite.org_id
                                       and m.made_by = p_invite.invited_by
                                       and m.marked_at < coalesce(p_invite.first_invited_at, p_invite.created_at))))
$$;
revoke execute on function public.invite_takeable_by_address(public.org_invites, text) from public, anon, authenticated;
comment on function public.invite_takeable_by_address(public.org_invites, text) is
    'No second step: only the invitation trigger calls it, after its own check.';

-- limit_invite as in 0018, counting only what can be taken.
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
              and not public.invite_known_to_address(i.org_id, i.invited_by, address)
              and public.invite_takeable_by_address(i, address)) >= per_address then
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
