-- A pairing request is dated by the database, as an invitation is, and lasts at most five
-- minutes from then, whatever the writer sends: the computer reads the newest few that have not
-- run out, so rows written once by whoever held the session (dated far ahead, or made to last
-- for ever) neither stay the newest nor stay read after their five minutes. Neither date
-- changes after the row is made.

create function public.date_pair_request() returns trigger
    language plpgsql set search_path = '' as $$
begin
    if tg_op = 'INSERT' then
        new.created_at := now();
        new.expires_at := least(coalesce(new.expires_at, now() + interval '5 minutes'), now() + interval '5 minutes');
    else
        new.created_at := old.created_at;
        new.expires_at := old.expires_at;
    end if;
    return new;
end
$$;
revoke execute on function public.date_pair_request() from public, anon, authenticated;

-- The rows already there, as if they had been dated so.
update public.phone_pair_requests
set created_at = least(created_at, now()),
    expires_at = least(expires_at, least(created_at, now()) + interval '5 minutes');

create trigger date_pair_request before insert or update on public.phone_pair_requests
    for each row execute function public.date_pair_request();

