-- accept_invites takes only invitations to the caller's own confirmed e-mail address, compared
-- without letter case: an account signed up with someone else's address, not yet confirmed,
-- does not take their invitation.
create or replace function public.accept_invites() returns integer
    language plpgsql security definer set search_path = public as $$
declare
    accepted integer := 0;
    address text;
    invite record;
begin
    if auth.uid() is null then
        raise exception 'Not signed in.' using errcode = '42501';
    end if;
    perform public.require_second_step();
    select email into address from auth.users where id = auth.uid() and email_confirmed_at is not null;
    if address is null then
        return 0;
    end if;
    for invite in
        delete from public.org_invites where lower(email) = lower(address) returning *
    loop
        insert into public.org_members (org_id, user_id, role, added_by)
        values (invite.org_id, auth.uid(), invite.role, invite.invited_by)
        on conflict (org_id, user_id) do nothing;
        accepted := accepted + 1;
    end loop;
    return accepted;
end
$$;
